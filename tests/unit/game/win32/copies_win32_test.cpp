// Running clients and relays on Windows: the sharing-violation test, process
// handles with full exit codes, relay start without a shell and the end of
// relays found in the process snapshot.
#include <windows.h>

#include <gtest/gtest.h>

#include "game/copies.h"
#include "game/route.h"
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

HANDLE Start(const std::wstring& exe, const std::wstring& args) {
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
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
    HANDLE p = Start(IdleChild(), L"0 0xC0000005");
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
    HANDLE p = Start(IdleChild(), L"600000 0");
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

}  // namespace
}  // namespace dkl
