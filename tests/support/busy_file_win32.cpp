/*
 * Runs an operation against a file that this thread holds open without sharing. A busy-wait hook
 * in the file code reports when the operation starts waiting, and the holder then lets go of the
 * file.
 */
#include <windows.h>

#include <thread>

#include "support/busy_file.h"
#include "util/files_win32.h"

namespace dkl::test {
namespace {

// The hook is a plain function with no context argument, so the event it signals is passed through
// this global; only one RunWhileHeld can be in progress at a time.
HANDLE g_waitedEvent = nullptr;

void OnBusyWait() {
    SetEvent(g_waitedEvent);
}

}  // namespace

BusyRun RunWhileHeld(const std::wstring& path, const std::function<bool()>& op) {
    BusyRun run;
    // Share mode 0 makes every other open of this file fail while holder stays open.
    HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (holder == INVALID_HANDLE_VALUE) return run;
    run.heldOpen = true;
    HANDLE waited = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_waitedEvent = waited;
    SetBusyWaitHookForTest(OnBusyWait);
    std::thread worker([&] {
        run.result = op();
        SetEvent(done);
    });
    // The holder lets go once the operation waits for it; an operation that
    // gives up at once ends first.
    HANDLE events[2] = {waited, done};
    // WAIT_OBJECT_0 means the waited event fired first. If done fires first or the 120 s timeout
    // passes, waited stays false; the holder is closed in every case so that op can finish.
    DWORD first = WaitForMultipleObjects(2, events, FALSE, 120000);
    run.waited = first == WAIT_OBJECT_0;
    CloseHandle(holder);
    worker.join();
    SetBusyWaitHookForTest(nullptr);
    g_waitedEvent = nullptr;
    CloseHandle(waited);
    CloseHandle(done);
    return run;
}

}  // namespace dkl::test
