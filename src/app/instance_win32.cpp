// The claim is a named mutex in the logon session's Local namespace, created
// owned; the system releases it when the process ends, however it ends. A
// second start shows the holder's window itself.
#include <windows.h>

#include "app/instance.h"
#include "util/log.h"

namespace dkl {
namespace {
HANDLE g_mutex = nullptr;
}  // namespace

bool InstanceClaim() {
    HANDLE h = CreateMutexW(nullptr, TRUE, L"Local\\Draskel.Launcher.Single");
    if (!h) {
        Log("single instance: mutex failed (%lu)", static_cast<unsigned long>(GetLastError()));
        return true;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return false;
    }
    g_mutex = h;
    return true;
}

bool InstanceSignalOther() {
    HWND w = FindWindowW(L"DKLauncherWnd", nullptr);
    if (!w) return false;
    ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(w);
    return true;
}

// The second start raises the window directly: nothing to pass on here.
bool InstanceTakeShowRequest() {
    return false;
}

void InstanceRelease() {
    if (g_mutex) {
        ReleaseMutex(g_mutex);
        CloseHandle(g_mutex);
    }
    g_mutex = nullptr;
}

}  // namespace dkl
