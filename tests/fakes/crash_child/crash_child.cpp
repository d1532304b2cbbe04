// A program that installs the launcher's crash handler and then crashes:
// crash_child <data folder>. The Windows crash tests run it.
#include "report/crash.h"
#include "util/files.h"
#include "util/log.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    dkl::SetAppDataDirForTest(dkl::Widen(argv[1]));
    dkl::LogInit(dkl::AppDataDir());
    dkl::InstallCrashHandler();
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
