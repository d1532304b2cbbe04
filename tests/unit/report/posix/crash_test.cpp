#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "report/crash.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

class CrashTest : public ::testing::Test {
  protected:
    void SetUp() override { SetAppDataDirForTest(dir_.path()); }
    void TearDown() override {
        SetAppDataDirForTest(L"");
        LogResetForTest();
    }
    std::wstring Path(const std::wstring& rel) const { return dir_ / rel; }
    TempDir dir_;
};

void SetMtime(const std::wstring& path, time_t t) {
    timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(Narrow(path).c_str(), tv), 0);
}

TEST_F(CrashTest, RateLimitTable) {
    const int64_t now = 1800000000;
    auto line = [&](int64_t ago, const std::string& key) {
        return std::to_string(now - ago) + " " + key + "\n";
    };
    struct Case {
        const char* what;
        std::string log, key;
        bool allowed;
        std::string after;  // file after the call when allowed
    } cases[] = {
        {"empty file", "", "launcher_crash", true, line(0, "launcher_crash")},
        {"5 recent, new key",
         line(1, "a") + line(2, "b") + line(3, "c") + line(4, "d") + line(5, "e"), "f", true,
         line(1, "a") + line(2, "b") + line(3, "c") + line(4, "d") + line(5, "e") + line(0, "f")},
        {"6 recent refuse any key",
         line(1, "a") + line(2, "b") + line(3, "c") + line(4, "d") + line(5, "e") + line(6, "f"),
         "g", false, ""},
        {"same key refused", line(100, "game_crash_C0000005"), "game_crash_C0000005", false, ""},
        {"other exit code passes", line(100, "game_crash_C0000005"), "game_crash_C0000409", true,
         line(100, "game_crash_C0000005") + line(0, "game_crash_C0000409")},
        {"trailing space differs", line(100, "k "), "k", true, line(100, "k ") + line(0, "k")},
        {"case differs", line(100, "Key"), "key", true, line(100, "Key") + line(0, "key")},
        {"86400 s still counts", line(86400, "k"), "k", false, ""},
        {"86401 s dropped", line(86401, "k"), "k", true, line(0, "k")},
        {"junk lines dropped", "0 k\n" + std::to_string(now - 5) + "\nnodigits here\n", "k", true,
         line(0, "k")},
        {"future entry stays", line(-500, "x"), "y", true, line(-500, "x") + line(0, "y")},
        {"last line without newline", std::to_string(now - 3) + " k", "k", false, ""},
        {"key with spaces", line(10, "update failed zerkal"), "update failed zerkal", false, ""},
    };
    const std::wstring log = Path(L"reports.log");
    for (const auto& c : cases) {
        RemoveFile(log);
        if (!c.log.empty()) WriteFile(log, c.log);
        EXPECT_EQ(AutoReportAllowedAt(c.key, now), c.allowed) << c.what;
        EXPECT_EQ(ReadFile(log), c.allowed ? c.after : c.log) << c.what;
    }
}

TEST_F(CrashTest, ListDirMatchesOnceAndSkipsFolders) {
    WriteFile(Path(L"d/launcher-1.dmp"), "12345");
    WriteFile(Path(L"d/other.DMP"), "x");
    WriteFile(Path(L"d/notes.txt"), "x");
    EnsureDir(Path(L"d/folder.dmp"));
    SetMtime(Path(L"d/launcher-1.dmp"), 1700000000);

    auto found = ListDir(Path(L"d"), {L"*.dmp", L"launcher-*.dmp"});
    std::vector<std::wstring> names;
    for (const auto& f : found) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"launcher-1.dmp", L"other.DMP"}));
    auto it = std::find_if(found.begin(), found.end(),
                           [](auto& f) { return f.name == L"launcher-1.dmp"; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->path, Path(L"d/launcher-1.dmp"));
    EXPECT_EQ(it->size, 5u);
    EXPECT_EQ(it->mtime, 1700000000);
    EXPECT_TRUE(ListDir(Path(L"missing"), {L"*"}).empty());

    EXPECT_TRUE(WildcardMatch(L"Client.exe*.dmp", L"client.exe.1234.dmp"));
    EXPECT_TRUE(WildcardMatch(L"*crash*.txt", L"crash.txt"));
    EXPECT_FALSE(WildcardMatch(L"*.dmp", L"x.dmpx"));
    EXPECT_FALSE(WildcardMatch(L"logfile*.txt", L"mylogfile.txt"));
}

TEST_F(CrashTest, TakeDumpKeepsThreeNewestAndMarkerOnce) {
    const std::wstring crash = CrashDir();
    for (int i = 0; i < 5; ++i) {
        const std::wstring p =
            JoinPath(crash, L"launcher-2026010" + std::to_wstring(i) + L"-000000.dmp");
        WriteFile(p, "dump");
        SetMtime(p, 1700000000 + i * 60);
    }
    WriteFile(JoinPath(crash, L"unrelated.dmp"), "x");
    const std::wstring newest = JoinPath(crash, L"launcher-20260104-000000.dmp");
    WriteFile(JoinPath(crash, L"pending.txt"), Narrow(newest) + "\n0000000B\n");

    EXPECT_EQ(TakeLauncherCrashDump(), newest);
    EXPECT_FALSE(PathExists(JoinPath(crash, L"pending.txt")));
    auto left = ListDir(crash, {L"launcher-*.dmp"});
    std::vector<std::wstring> names;
    for (const auto& f : left) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"launcher-20260102-000000.dmp",
                                                L"launcher-20260103-000000.dmp",
                                                L"launcher-20260104-000000.dmp"}));
    EXPECT_TRUE(PathExists(JoinPath(crash, L"unrelated.dmp")));
    EXPECT_EQ(TakeLauncherCrashDump(), L"");  // offered once

    // A marker naming a vanished dump, or without a line break.
    WriteFile(JoinPath(crash, L"pending.txt"), Narrow(JoinPath(crash, L"gone.dmp")));
    EXPECT_EQ(TakeLauncherCrashDump(), L"");
    EXPECT_FALSE(PathExists(JoinPath(crash, L"pending.txt")));
}

TEST(InstallId, FormatAndUniqueness) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string a = NewInstallId(), b = NewInstallId();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
}

TEST(CrashFormat, NameAndCode) {
    char name[64], code[9];
    EXPECT_EQ(FormatDumpName(name, 2026, 3, 7, 9, 5, 1), 28u);
    EXPECT_STREQ(name, "launcher-20260307-090501.dmp");
    FormatCrashCode(code, 11);
    EXPECT_STREQ(code, "0000000B");
    FormatCrashCode(code, 0xC0000005u);
    EXPECT_STREQ(code, "C0000005");
}

// Real crashes in a child process: the handler runs inside the broken
// process and the signal still ends it.
__attribute__((no_sanitize("address", "undefined"))) void CrashSegv() {
    volatile int* volatile p = nullptr;
    *p = 1;
}
__attribute__((no_sanitize("address", "undefined"))) int CrashFpe(int div) {
    volatile int d = div;
    volatile int n = 7;
    return n / d;
}

void CrashNow(const std::wstring& dir, int sig) {
    SetAppDataDirForTest(dir);
    LogInit(dir);
    InstallCrashHandler();
    if (sig == SIGSEGV) CrashSegv();
    if (sig == SIGFPE) std::exit(CrashFpe(0));
    if (sig == SIGABRT) std::abort();
    std::exit(0);
}

TEST_F(CrashTest, CrashingChildLeavesDumpAndMarkerTakenOnce) {
    // Forked, so the child writes into the folder this test made.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        int sig;
        const char* name;
        const char* code;
    } cases[] = {{SIGSEGV, "SIGSEGV", "0000000B"},
                 {SIGABRT, "SIGABRT", "00000006"},
                 {SIGFPE, "SIGFPE", "00000008"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        EXPECT_EXIT(CrashNow(data.path(), c.sig), ::testing::KilledBySignal(c.sig), "");

        SetAppDataDirForTest(data.path());
        const std::wstring crash = CrashDir();
        const std::string marker = ReadFile(JoinPath(crash, L"pending.txt"));
        const size_t nl = marker.find('\n');
        ASSERT_NE(nl, std::string::npos) << marker;
        EXPECT_EQ(marker.substr(nl + 1), std::string(c.code) + "\n");
        const std::wstring dump = Widen(marker.substr(0, nl));
        EXPECT_TRUE(std::regex_match(Narrow(dump).substr(Narrow(crash).size()),
                                     std::regex("/launcher-\\d{8}-\\d{6}\\.dmp")))
            << Narrow(dump);

        const std::string text = ReadFile(dump);
        EXPECT_NE(text.find(std::string("signal ") + std::to_string(c.sig) + " " + c.name),
                  std::string::npos);
        EXPECT_NE(text.find("registers:\n  "), std::string::npos);
        EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
        EXPECT_NE(text.find("maps:\n"), std::string::npos);
        EXPECT_NE(ReadFile(JoinPath(data.path(), L"launcher.log"))
                      .find(std::string("лаунчер упал (исключение ") + c.code +
                            "), дамп: " + Narrow(dump) + "\r\n"),
                  std::string::npos);

        // The next start in the same data folder gets it, and only once.
        EXPECT_EQ(TakeLauncherCrashDump(), dump);
        EXPECT_EQ(TakeLauncherCrashDump(), L"");
        EXPECT_TRUE(PathExists(dump));
    }
}

}  // namespace
}  // namespace dkl
