#include <windows.h>

#include "app/after_update.h"

namespace dkl {

// Waits on the process handle for the process to end; a negative timeout waits without limit.
void WaitForProcessEnd(long pid, int timeoutMs) {
    if (pid <= 0) return;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return;  // already gone
    WaitForSingleObject(h, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    CloseHandle(h);
}

}  // namespace dkl
