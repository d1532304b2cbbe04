// A program that installs the launcher's crash handler and then crashes:
// crash_child <data folder> [two]. With "two", a second thread faults as
// soon as the first fault is seen, while its dump is being written. The
// Windows crash tests run it.
#include <windows.h>

#include <cstring>
#include <thread>

#include "report/crash.h"
#include "util/files.h"
#include "util/log.h"

namespace {

HANDLE g_firstFault = nullptr;

// Runs before the crash filter, on the faulting thread.
LONG CALLBACK SeeFault(EXCEPTION_POINTERS*) {
    SetEvent(g_firstFault);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    dkl::SetAppDataDirForTest(dkl::Widen(argv[1]));
    dkl::LogInit(dkl::AppDataDir());
    dkl::InstallCrashHandler();
    if (argc > 2 && std::strcmp(argv[2], "two") == 0) {
        g_firstFault = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        AddVectoredExceptionHandler(1, SeeFault);
        std::thread([] {
            WaitForSingleObject(g_firstFault, INFINITE);
            volatile int* nowhere = nullptr;
            *nowhere = 2;
        }).detach();
    }
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
