// The process facts of the self-update on Windows: this program's path,
// id and arguments, and the start of the new build with its arguments intact
// in the launcher's folder.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/win_process.h"
#include "update/self_update_platform.h"
#include "util/files.h"
#include "util/files_win32.h"

namespace dkl {
namespace {

std::wstring IdleChild() {
    return test::HostPath(DKL_IDLE_CHILD);
}

TEST(SelfUpdateWin32, OwnPathIdAndArguments) {
    const std::wstring self = SelfExePath();
    EXPECT_TRUE(self.ends_with(L"update_self_update_win32_test.exe")) << Narrow(self);
    EXPECT_TRUE(PathExists(self));
    EXPECT_EQ(SelfProcessId(), long(GetCurrentProcessId()));
    // ctest starts each case with its filter; the program name is not an argument.
    const auto args = SelfOwnArgs();
    ASSERT_FALSE(args.empty());
    bool filter = false;
    for (const auto& a : args) {
        filter |= a.starts_with("--gtest_filter=");
        EXPECT_FALSE(a.ends_with("update_self_update_win32_test.exe")) << a;
    }
    EXPECT_TRUE(filter);
}

// The new build gets every argument as it was: blanks, quotes and trailing
// backslashes included, and starts in the given folder.
TEST(SelfUpdateWin32, NewBuildStartsWithItsArgumentsInTheFolder) {
    test::TempDir t;
    const std::wstring dir = t / L"Лаунчер";
    EnsureDir(dir);
    // The stand-in takes <ms> <exit code> <file> <lines...>; the first two
    // stand where the restart passes its two start options.
    const std::vector<std::string> args = {"0",         "0",         "args.txt",
                                           "--hidden",  "a b",       "say \"hi\"",
                                           "C:\\dir\\", "C:\\x y\\", "--scale=150"};
    wchar_t name[64];
    swprintf(name, 64, L"Local\\dkl_selfspawn_ready_%lu", GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(ready, nullptr);
    SetEnvironmentVariableW(L"DKL_CHILD_READY", name);
    unsigned long err = 1;
    const bool ok = SelfSpawn(IdleChild(), args, dir, err);
    SetEnvironmentVariableW(L"DKL_CHILD_READY", nullptr);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    CloseHandle(ready);
    EXPECT_EQ(test::ReadFile(JoinPath(dir, L"args.txt")),
              "--hidden\na b\nsay \"hi\"\nC:\\dir\\\nC:\\x y\\\n--scale=150\n");

    EXPECT_FALSE(SelfSpawn(t / L"missing.exe", args, dir, err));
    EXPECT_EQ(err, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
}

// A launcher deeper in the folders than MAX_PATH knows its own path, and the
// start of a new build there works: this program, copied so deep, reports
// its path from the copy.
TEST(SelfUpdateWin32, PathBeyondMaxPath) {
    wchar_t out[1024] = {};
    if (GetEnvironmentVariableW(L"DKL_SELF_PATH_OUT", out, 1024) > 0) {
        // The copy: say where it runs, then wake the original.
        ASSERT_TRUE(WriteFileAtomic(
            out, std::to_string(GetCurrentProcessId()) + "\n" + Narrow(SelfExePath())));
        wchar_t name[128] = {};
        GetEnvironmentVariableW(L"DKL_CHILD_READY", name, 128);
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
        ASSERT_NE(ready, nullptr);
        SetEvent(ready);
        CloseHandle(ready);
        return;
    }
    test::TempDir t;
    std::wstring deep = t.path();
    while (deep.size() <= 300) deep = JoinPath(deep, L"Очень длинное имя папки лаунчера");
    ASSERT_TRUE(EnsureDir(deep));
    const std::wstring copy = JoinPath(deep, L"DKLauncher.exe");
    ASSERT_TRUE(CopyNewFile(SelfExePath(), copy));
    const std::wstring report = t / L"path.txt";

    wchar_t name[64];
    swprintf(name, 64, L"Local\\dkl_selfpath_ready_%lu", GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(ready, nullptr);
    SetEnvironmentVariableW(L"DKL_CHILD_READY", name);
    SetEnvironmentVariableW(L"DKL_SELF_PATH_OUT", report.c_str());
    unsigned long err = 1;
    const bool ok = SelfSpawn(
        copy, {"--gtest_filter=SelfUpdateWin32.PathBeyondMaxPath", "--gtest_brief=1"}, deep, err);
    SetEnvironmentVariableW(L"DKL_SELF_PATH_OUT", nullptr);
    SetEnvironmentVariableW(L"DKL_CHILD_READY", nullptr);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    CloseHandle(ready);
    std::string reported;
    ASSERT_TRUE(ReadFileAll(report, reported));
    const size_t eol = reported.find('\n');
    ASSERT_NE(eol, std::string::npos) << reported;
    // The copy is let go of before its folder goes.
    if (HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(reported.substr(0, eol)))) {
        EXPECT_EQ(WaitForSingleObject(child, 60000), WAIT_OBJECT_0);
        CloseHandle(child);
    }
    reported.erase(0, eol + 1);
    // The copy names itself: Wine starts so deep a program only by its
    // short name, which is then the name it has.
    auto identity = [](const std::wstring& path) {
        BY_HANDLE_FILE_INFORMATION info{};
        HANDLE h = CreateFileW(LongPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::string("unopened ") + Narrow(path);
        GetFileInformationByHandle(h, &info);
        CloseHandle(h);
        return std::to_string(info.dwVolumeSerialNumber) + ":" +
               std::to_string(info.nFileIndexHigh) + ":" + std::to_string(info.nFileIndexLow);
    };
    EXPECT_EQ(identity(Widen(reported)), identity(copy)) << reported;
}

}  // namespace
}  // namespace dkl
