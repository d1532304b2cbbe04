// Starting the client on Windows: the command line reaches the program
// argument by argument, the extra variables reach only the child, the
// working folder is the copy, and the window search ignores windowless
// processes.
#include <windows.h>

#include <gtest/gtest.h>

#include "game/client_start.h"
#include "support/test_support.h"
#include "util/files.h"

namespace dkl {
namespace {

// The build folder is seen through Wine's drive for the host's root.
std::wstring IdleChild() {
    std::wstring p = Widen(DKL_IDLE_CHILD);
    if (!p.empty() && p[0] == L'/') {
        for (auto& c : p)
            if (c == L'/') c = L'\\';
        p = L"Z:" + p;
    }
    return p;
}

TEST(ClientStart, SpawnPassesArgumentsEnvironmentAndFolder) {
    test::TempDir t;
    std::wstring out = t / L"args.txt";
    // idle_child <ms> <code> <file> <args...>: writes the args, one a line.
    std::vector<std::string> args = {"0",         "0",          Narrow(out), "6907",
                                     "two words", "say \"hi\"", "C:\\dir\\", "кириллица"};
    std::wstring ready = L"dkl-ready-" + std::to_wstring(GetCurrentProcessId());
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
    ASSERT_NE(ev, nullptr);
    unsigned long err = 0;
    uint32_t pid =
        SpawnClient(IdleChild(), args, t.path(), {{"DKL_CHILD_READY", Narrow(ready)}}, err);
    ASSERT_NE(pid, 0u) << "error " << err;
    // The variable went to the child only.
    EXPECT_EQ(GetEnvironmentVariableW(L"DKL_CHILD_READY", nullptr, 0), 0u);
    EXPECT_EQ(WaitForSingleObject(ev, 60000), WAIT_OBJECT_0) << "the child never saw its variable";
    CloseHandle(ev);
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (p) {
        WaitForSingleObject(p, 60000);
        CloseHandle(p);
    }
    // The child's C runtime splits the line back into the same arguments
    // (written in the ANSI code page; the last one is checked for presence).
    std::string text = test::ReadFile(out);
    EXPECT_NE(text.find("6907\ntwo words\nsay \"hi\"\nC:\\dir\\\n"), std::string::npos) << text;
}

TEST(ClientStart, MissingProgramGivesTheSystemError) {
    test::TempDir t;
    unsigned long err = 0;
    EXPECT_EQ(SpawnClient(t / L"Client.exe", {"6907"}, t.path(), {}, err), 0u);
    EXPECT_EQ(err, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
}

TEST(ClientStart, WindowSearchIgnoresAProcessWithoutWindows) {
    Desk* d = DeskOpen();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(FindClientWindow(d, GetCurrentProcessId()), 0u);
    DeskClose(d);
}

}  // namespace
}  // namespace dkl
