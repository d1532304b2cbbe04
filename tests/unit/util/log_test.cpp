/*
 * Checks the process-wide launcher log: rotation of launcher.log into launcher.log.1 at start-up
 * and while running, the line shape of time stamp, space, message and CR LF, the cut of long
 * messages, whole lines under concurrent writers, the per-kind limit of LogLimited, and how
 * RunGuarded reports exceptions. Each test calls LogInit on a fresh TempDir and LogResetForTest at
 * its end. NothingBeforeInit resets first, so that it really runs without an initialised log.
 */
#include <atomic>
#include <new>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

using test::TempDir;

TEST(Log, RotationBoundary) {
    // At start-up, a log of exactly 1 MiB stays in place. One byte more moves it to
    // launcher.log.1, replacing the five-byte "older" file.
    for (auto [size, rotated] : {std::pair<size_t, bool>{1048576, false}, {1048577, true}}) {
        TempDir t;
        test::WriteFile(t / L"launcher.log", std::string(size, 'x'));
        test::WriteFile(t / L"launcher.log.1", "older");
        LogInit(t.path());
        EXPECT_EQ(LogPath(), t / L"launcher.log");
        EXPECT_EQ(PathExists(t / L"launcher.log"), !rotated) << size;
        EXPECT_EQ(test::ReadFile(t / L"launcher.log.1").size(), rotated ? size : 5u) << size;
        LogResetForTest();
    }
}

TEST(Log, LineFormatAndCut) {
    TempDir t;
    LogInit(t / L"logs");
    Log("запуск %s %d", "лаунчера", 7);
    Log("%s", std::string(5000, 'y').c_str());
    std::string text = test::LogText();
    std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} запуск лаунчера 7\r\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text.substr(0, 80);
    // The second line starts after the first CR LF. Its 5000 'y' are cut to 2047 bytes, so the
    // line is 23 + 1 + 2047 + 2 = 2073 bytes.
    size_t second = text.find("\r\n") + 2;
    // 23 characters of time stamp, a space, 2047 bytes of message, CR LF.
    EXPECT_EQ(text.size() - second, 24u + 2047u + 2u);
    LogResetForTest();
}

TEST(Log, NothingBeforeInit) {
    LogResetForTest();
    Log("dropped");  // must not crash or create anything
    EXPECT_EQ(LogPath(), L"");
}

TEST(Log, ConcurrentLinesNeverInterleave) {
    TempDir t;
    LogInit(t.path());
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> th;
    for (int i = 0; i < kThreads; ++i)
        th.emplace_back([i] {
            for (int k = 0; k < kLines; ++k) Log("thread %d line %d %s", i, k, std::string(100, 'a' + i).c_str());
        });
    for (auto& x : th) x.join();
    std::istringstream in(test::LogText());
    // A line must be two stamp fields, the thread and line numbers, and exactly 100 of one letter
    // before the CR, since getline drops the LF. The backreference makes any line with mixed
    // letters fail.
    std::regex shape(R"(\S+ \S+ thread (\d) line (\d+) ([a-z])\3{99}\r)");
    int count = 0;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
        EXPECT_EQ(m[3].str()[0], 'a' + std::stoi(m[1].str()));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    LogResetForTest();
}

// A flood during one run must not grow the file without bound: past the limit
// the file moves to launcher.log.1 and the next line starts a new one.
TEST(Log, RotatesWhileRunningPastTheLimit) {
    // A line holding "m" is 27 bytes, so a prefill of after − 27 bytes brings the file to exactly
    // after bytes once Log("m") writes.
    const size_t line = 23 + 1 + 1 + 2;  // time stamp, space, "m", CR LF
    for (auto [after, rotated] :
         {std::pair<uint64_t, bool>{kLogRunningLimit, false}, {kLogRunningLimit + 1, true}}) {
        TempDir t;
        LogInit(t.path());
        test::WriteFile(t / L"launcher.log.1", "older");
        test::WriteFile(t / L"launcher.log", std::string(after - line, 'x'));
        Log("m");
        // At exactly kLogRunningLimit the file stays in place. One byte past it, the file moves
        // whole to launcher.log.1, including the line that crossed the limit, and launcher.log is
        // absent until the next line.
        EXPECT_EQ(PathExists(t / L"launcher.log"), !rotated) << after;
        std::string old = test::ReadFile(t / L"launcher.log.1");
        if (rotated) {
            EXPECT_EQ(old.size(), after);
            EXPECT_TRUE(old.ends_with(" m\r\n"));
            Log("next");
            std::string fresh = test::ReadFile(t / L"launcher.log");
            // 23 + 1 + 4 + 2 = 30 bytes: the fresh file holds only the "next" line.
            EXPECT_EQ(fresh.size(), 23u + 1u + 4u + 2u);
            EXPECT_TRUE(fresh.ends_with(" next\r\n"));
        } else {
            EXPECT_EQ(old, "older");
            EXPECT_EQ(test::ReadFile(t / L"launcher.log").size(), after);
        }
        LogResetForTest();
    }
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Each search resumes one byte after the last match, so overlapping occurrences are counted
    // too.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(Log, LimitedLinesAtMostABurstPerMinuteAndTheRestCounted) {
    static std::atomic<uint32_t> tick;
    // t0 is 4096 ticks below the 32-bit wrap, so t0 + 59999 and t0 + 60000 lie past zero and the
    // minute must be measured across the wrap.
    const uint32_t t0 = 0xFFFFF000u;  // the minute crosses the wrap-around
    tick = t0;
    SetTickSourceForTest([] { return tick.load(); });
    TempDir t;
    LogInit(t.path());
    for (int i = 0; i < 100; ++i) LogLimited("authproxy: отказ %d", i);
    LogLimited("socks-bridge: %s", "other kind");  // its own budget
    tick = t0 + 59999;
    LogLimited("authproxy: отказ %d", 100);
    std::string text = test::LogText();
    EXPECT_EQ(CountOf(text, "authproxy: отказ "), kLogBurst);
    EXPECT_EQ(CountOf(text, "authproxy: отказ 19\r\n"), 1u);
    EXPECT_EQ(CountOf(text, "authproxy: отказ 20\r\n"), 0u);
    EXPECT_EQ(CountOf(text, "socks-bridge: other kind"), 1u);
    EXPECT_EQ(CountOf(text, "пропущено"), 0u);

    tick = t0 + 60000;
    LogLimited("authproxy: отказ %d", 101);
    text = test::LogText();
    // At t0 + 60000 the minute has passed. 101 lines were tried and 20 written, so the summary
    // under the kind's prefix reports 81 skipped, and the new line follows it.
    EXPECT_NE(text.find("authproxy: пропущено похожих строк: 81\r\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("authproxy: отказ 101\r\n"));
    // tick is static so that the capture-free lambda can read it. An empty function restores the
    // real source.
    SetTickSourceForTest({});
    LogResetForTest();
}

TEST(Log, GuardedThreadBodyLogsWhatItThrows) {
    TempDir t;
    LogInit(t.path());
    // Each body throws on its own thread, which is joined before the log is read. A std::bad_alloc
    // is named in its line, while a thrown int gets the generic text.
    std::thread([] { RunGuarded("новости", [] { throw std::bad_alloc(); }); }).join();
    std::thread([] { RunGuarded("профиль", [] { throw 42; }); }).join();
    std::string text = test::LogText();
    EXPECT_NE(text.find("новости: фоновый поток прерван исключением: std::bad_alloc\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("профиль: фоновый поток прерван исключением: неизвестное исключение\r\n"),
              std::string::npos)
        << text;
    LogResetForTest();
}

}  // namespace
}  // namespace dkl
