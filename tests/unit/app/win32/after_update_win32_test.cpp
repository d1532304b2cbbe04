// The new launcher's wait for the old one on Windows: it returns once the
// old process has ended, when the time is up, and at once for a process
// that is already gone.
#include <windows.h>

#include <gtest/gtest.h>

#include "app/after_update.h"
#include "support/win_process.h"
#include "util/files.h"

namespace dkl {
namespace {

std::wstring IdleChild() {
    return test::HostPath(DKL_IDLE_CHILD);
}

HANDLE Start(const std::wstring& args) {
    return test::StartProcess(IdleChild(), args);
}

TEST(AfterUpdateWin32, WaitsForTheOldProcessOrTheTimeLimit) {
    // The old launcher ends by itself: the wait sees it end. The limit is
    // only a bound, so that a child that never ends fails the test instead
    // of hanging it.
    HANDLE quick = Start(L"200 0");
    ASSERT_NE(quick, nullptr);
    WaitForProcessEnd(long(GetProcessId(quick)), 120000);
    EXPECT_EQ(WaitForSingleObject(quick, 0), WAIT_OBJECT_0);

    // One that stays: the wait gives up after its limit, the process runs on.
    HANDLE stays = Start(L"600000 0");
    ASSERT_NE(stays, nullptr);
    WaitForProcessEnd(long(GetProcessId(stays)), 100);
    EXPECT_EQ(WaitForSingleObject(stays, 0), WAIT_TIMEOUT);
    TerminateProcess(stays, 0);
    WaitForSingleObject(stays, 60000);

    // Gone or never there: no wait at all, even without a limit. The ended
    // child's handle stays open meanwhile: only then can its id not be
    // handed to another process, which the wait would then wait for.
    const long gone = long(GetProcessId(quick));
    CloseHandle(stays);
    WaitForProcessEnd(gone, -1);
    CloseHandle(quick);
    WaitForProcessEnd(0, -1);
    WaitForProcessEnd(-5, -1);
}

}  // namespace
}  // namespace dkl
