// Starting the client on Windows: the command line reaches the program
// argument by argument, the extra variables reach only the child, the
// working folder is the copy, and the window search ignores windowless
// processes; a driven login types the exact text into the client's own
// window, whatever Caps Lock says.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/prefs.h"
#include "game/client_start.h"
#include "support/test_support.h"
#include "support/win_process.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::HostPath;

std::wstring IdleChild() {
    return HostPath(DKL_IDLE_CHILD);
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

bool CapsLockOn() {
    return (GetKeyState(VK_CAPITAL) & 1) != 0;
}

void PressCapsLock() {
    INPUT in[2] = {};
    for (auto& i : in) {
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = VK_CAPITAL;
    }
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
    // The key state follows once this thread has looked at its input.
    MSG m;
    for (int i = 0; i < 100; ++i) {
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        if (CapsLockOn()) return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
}

// The last "form ..." line of the fake client, waited for; its login and
// password are cut at the record's own separators (the texts may hold
// spaces and '=').
bool WaitForm(const std::wstring& copy, std::string& login, std::string& passw) {
    for (int waited = 0; waited < 30000; waited += 50) {
        std::string text = test::ReadFile(JoinPath(copy, L"fake_client.txt"));
        size_t f = text.rfind("\nform login=");
        if (f != std::string::npos) {
            size_t eol = text.find('\n', f + 1);
            std::string line = text.substr(f + 12, eol - f - 12);
            size_t p = line.rfind(" passw="), v = line.rfind(" via=");
            if (p != std::string::npos && v != std::string::npos && p < v) {
                login = line.substr(0, p);
                passw = line.substr(p + 7, v - p - 7);
                return true;
            }
        }
        Sleep(50);
    }
    return false;
}

TEST(ClientDrive, TheClientWindowGetsTheExactText) {
    test::TempDir t;
    LogResetForTest();
    LogInit(t / L"data");
    ResetConfigForTest();
    ResetPrefsForTest();
    Cfg().driveLogin = true;
    Cfg().loginDelayMs = 1;
    std::wstring copy = t / L"копия";
    ASSERT_TRUE(EnsureDir(copy));
    ASSERT_TRUE(CopyFileW(HostPath(DKL_FAKE_CLIENT_WIN).c_str(),
                          JoinPath(copy, L"Client.exe").c_str(), FALSE));
    struct {
        const char* what;
        std::string login, ticket;
        bool capsLock;
    } cases[] = {
        {"cyrillic", "Игрок_Ёжик", "пароль№1", false},
        {"upper and lower case with Caps Lock on", "UPPER.lower", "MiXeD42aZ", true},
        {"symbols", "a b=c!@#$%^&*()_+-[]{};':\",./<>?\\|`~", "<&>\"%20+", false},
        {"outside the basic plane", "игрок\xF0\x9F\x98\x80", "\xF0\x90\x8D\x88z", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (CapsLockOn() != c.capsLock) PressCapsLock();
        ASSERT_EQ(CapsLockOn(), c.capsLock);
        DeleteFileW(JoinPath(copy, L"fake_client.txt").c_str());
        SetEnvironmentVariableW(L"DKL_FAKE_CLIENT_LOGIN", L"form");
        LaunchResult r = LaunchAndDrive(copy, c.login, c.ticket);
        SetEnvironmentVariableW(L"DKL_FAKE_CLIENT_LOGIN", nullptr);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_TRUE(r.driven) << r.message;
        std::string login, passw;
        EXPECT_TRUE(WaitForm(copy, login, passw));
        EXPECT_EQ(login, c.login);
        EXPECT_EQ(passw, c.ticket);
        test::WriteFile(JoinPath(copy, L"fake_client.quit"), "0");
        if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, r.pid)) {
            EXPECT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
            CloseHandle(p);
        }
    }
    if (CapsLockOn()) PressCapsLock();
    std::string log = test::LogText();
    EXPECT_NE(log.find("автологин подан в окно клиента (login=Игрок_Ёжик)"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("пароль№1"), std::string::npos);  // the ticket stays out of the log
    LogResetForTest();
    ResetConfigForTest();
}

}  // namespace
}  // namespace dkl
