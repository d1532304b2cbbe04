// Running clients and relays on Windows: the sharing-violation test, process
// handles with full exit codes, relay start without a shell and the end of
// relays found in the process snapshot; the clean-up of the older
// launcher's desktop shell links.
#include <windows.h>
// after windows.h
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include "game/copies.h"
#include "game/route.h"
#include "support/test_support.h"
#include "support/win_process.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

std::wstring IdleChild() {
    return test::HostPath(DKL_IDLE_CHILD);
}

TEST(Copies, ClientHeldByAnotherProgramCountsAsRunning) {
    test::TempDir t;
    std::wstring exe = t / L"Client.exe";
    test::WriteFile(exe, "MZ");
    EXPECT_FALSE(ProgramRunning(exe));
    EXPECT_FALSE(ProgramRunning(t / L"missing.exe"));
    // The loader keeps a running image open for reading only.
    HANDLE h =
        CreateFileW(exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ProgramRunning(exe));
    CloseHandle(h);
    EXPECT_FALSE(ProgramRunning(exe));
}

TEST(Copies, ProcessHandleGivesTheFullExitCode) {
    HANDLE p = test::StartProcess(IdleChild(), L"0 0xC0000005");
    ASSERT_NE(p, nullptr);
    int handle = OpenProcessHandle(GetProcessId(p));
    ASSERT_GE(handle, 0);
    ASSERT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
    ProcEnd end;
    EXPECT_TRUE(ProcessEnded(handle, &end));
    EXPECT_TRUE(end.known);
    // Wine hands only the low byte to a Unix parent, but a Windows parent
    // sees the whole code.
    EXPECT_EQ(end.code, 0xC0000005u);
    EXPECT_TRUE(IsAbnormalEnd(end));
    CloseProcessHandle(handle);
    CloseHandle(p);

    EXPECT_EQ(OpenProcessHandle(0), -1);
}

TEST(Copies, TerminateEndsALiveProcess) {
    HANDLE p = test::StartProcess(IdleChild(), L"600000 0");
    ASSERT_NE(p, nullptr);
    int handle = OpenProcessHandle(GetProcessId(p));
    ASSERT_GE(handle, 0);
    EXPECT_FALSE(ProcessEnded(handle, nullptr));
    TerminateProcessHandle(handle);
    EXPECT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(ProcessEnded(handle, nullptr));
    CloseProcessHandle(handle);
    CloseHandle(p);
}

TEST(Route, RelayStartsWithItsArgumentsAndEndsByName) {
    test::TempDir t;
    std::wstring relay = t / Widen(RelayProgramName());
    ASSERT_TRUE(CopyFileW(IdleChild().c_str(), relay.c_str(), FALSE));
    std::wstring out = t / L"args.txt";
    // A configured host with blanks or quotes stays one argument.
    std::vector<std::string> args = {"600000",     "0",    Narrow(out), "60000",
                                     "proxy host", "1080", "a\"b",      "7"};
    wchar_t name[64];
    swprintf(name, 64, L"Local\\dkl_child_ready_%lu", GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(ready, nullptr);
    SetEnvironmentVariableW(L"DKL_CHILD_READY", name);
    unsigned long err = 0;
    int handle = SpawnDetachedProgram(relay, args, t.path(), err);
    SetEnvironmentVariableW(L"DKL_CHILD_READY", nullptr);
    ASSERT_GE(handle, 0) << err;
    EXPECT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    CloseHandle(ready);
    std::string got = test::ReadFile(out);
    EXPECT_EQ(got, "60000\nproxy host\n1080\na\"b\n7\n");

    EXPECT_FALSE(ProcessEnded(handle, nullptr));
    KillProcessesNamed(RelayProgramName());
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
    EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
    ProcEnd end;
    EXPECT_TRUE(ProcessEnded(handle, &end));
    EXPECT_EQ(end.code, 0u);
    CloseProcessHandle(handle);

    EXPECT_LT(SpawnDetachedProgram(t / L"missing.exe", {}, t.path(), err), 0);
    EXPECT_EQ(err, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
}

// A shell link to target, saved as path.
bool MakeShortcut(const std::wstring& path, const std::wstring& target) {
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
        return false;
    IPersistFile* file = nullptr;
    bool ok = SUCCEEDED(link->SetPath(target.c_str())) &&
              SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
              SUCCEEDED(file->Save(path.c_str(), TRUE));
    if (file) file->Release();
    link->Release();
    return ok;
}

TEST(Shortcuts, OldLauncherLinksAreRemoved) {
    test::TempDir t;
    LogResetForTest();
    LogInit(t / L"data");
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    std::wstring desk = t / L"Desktop", own = t / L"own", old = t / L"old";
    test::WriteFile(JoinPath(old, L"Client.exe"), "MZ");
    test::WriteFile(JoinPath(own, L"Client.exe"), "MZ");  // the current launcher's folder
    test::WriteFile(t / L"plain\\readme.txt", "x");
    ASSERT_TRUE(CreateDirectoryW(desk.c_str(), nullptr));
    SetExeDirForTest(own);
    struct {
        const wchar_t* name;
        std::wstring target;  // empty: a file that is no shell link
        bool removed;
    } cases[] = {
        {L"Draskel Online.lnk", JoinPath(old, L"Launcher.exe"), true},
        {L"draskel-gone.lnk", t / L"nowhere\\launcher.EXE", true},
        {L"Draskel plain.lnk", t / L"plain\\Launcher.exe", false},    // folder without a client
        {L"DRASKEL_own.lnk", JoinPath(own, L"launcher.exe"), false},  // the current launcher
        {L"Draskel game.lnk", JoinPath(old, L"Client.exe"), false},   // not a launcher
        {L"Other.lnk", JoinPath(old, L"Launcher.exe"), false},        // not the product's
        {L"Draskel broken.lnk", L"", false},                          // unreadable
        // The installer's shortcuts lead to DKLauncher.exe: never an old launcher.
        {L"Draskel.lnk", JoinPath(old, L"DKLauncher.exe"), false},
        {L"Draskel (2).lnk", t / L"nowhere\\DKLauncher.exe", false},
    };
    for (const auto& c : cases) {
        std::wstring path = JoinPath(desk, c.name);
        if (c.target.empty())
            test::WriteFile(path, "not a shell link");
        else
            ASSERT_TRUE(MakeShortcut(path, c.target)) << Narrow(c.name);
    }
    CoUninitialize();
    RemoveOldShortcutsIn({desk, t / L"missing"});
    for (const auto& c : cases)
        EXPECT_EQ(!PathExists(JoinPath(desk, c.name)), c.removed) << Narrow(c.name);

    std::string log = test::LogText();
    EXPECT_NE(
        log.find("удалён ярлык старого лаунчера: " + Narrow(JoinPath(desk, L"Draskel Online.lnk")) +
                 " → " + Narrow(JoinPath(old, L"Launcher.exe"))),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("  ведёт на " + Narrow(JoinPath(own, L"launcher.exe")) + " — оставляем"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ярлык на рабочем столе: " + Narrow(JoinPath(desk, L"Draskel broken.lnk"))),
              std::string::npos);
    EXPECT_EQ(log.find("Other.lnk"), std::string::npos);
    SetExeDirForTest(L"");
    LogResetForTest();
}

// The user's desktop is found (a fresh Wine prefix has no public one).
TEST(Shortcuts, UserDesktopIsLookedAt) {
    std::vector<std::wstring> folders = ShortcutFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_TRUE(PathExists(folders[0])) << Narrow(folders[0]);
}

}  // namespace
}  // namespace dkl
