// The crash filter on Windows: a crashing program leaves a minidump, the
// marker with the exception code, and the log line; the next start takes
// the dump.
#include <windows.h>

#include <gtest/gtest.h>

#include "report/crash.h"
#include "support/test_support.h"
#include "support/win_process.h"
#include "util/files.h"

namespace dkl {
namespace {

// With "two", a second thread faults while the first one's dump is being
// written: it waits for that dump instead of ending the process under it.
TEST(CrashWin32, AccessViolationLeavesDumpMarkerAndLogLine) {
    for (const wchar_t* mode : {L"", L" two"}) {
        SCOPED_TRACE(Narrow(mode));
        test::TempDir data;
        std::wstring exe = test::HostPath(DKL_CRASH_CHILD);
        std::wstring cmd = L"\"" + exe + L"\" \"" + data.path() + L"\"" + mode;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // No error dialog or debugger for the child's crash.
        UINT old = SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
        ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi));
        SetErrorMode(old);
        CloseHandle(pi.hThread);
        ASSERT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        EXPECT_NE(code, 0u);

        SetAppDataDirForTest(data.path());
        std::string marker = test::ReadFile(JoinPath(CrashDir(), L"pending.txt"));
        size_t nl = marker.find('\n');
        ASSERT_NE(nl, std::string::npos) << marker;
        EXPECT_EQ(marker.substr(nl + 1), "C0000005\n");
        std::wstring dump = Widen(marker.substr(0, nl));
        EXPECT_EQ(test::ReadFile(dump).substr(0, 4), "MDMP");
        std::string log = test::ReadFile(JoinPath(data.path(), L"launcher.log"));
        EXPECT_NE(log.find("лаунчер упал (исключение C0000005), дамп: " + marker.substr(0, nl)),
                  std::string::npos)
            << log;

        EXPECT_EQ(TakeLauncherCrashDump(), dump);
        EXPECT_EQ(TakeLauncherCrashDump(), L"");  // offered once
        SetAppDataDirForTest(L"");
    }
}

}  // namespace
}  // namespace dkl
