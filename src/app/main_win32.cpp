// Entry point on Windows: the system's argument split of the wide command
// line, each argument as UTF-8, joined again as the option rules expect.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/run.h"
#include "util/files.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    if (wargv) {
        for (int i = 0; i < argc; ++i) args.push_back(dkl::Narrow(wargv[i]));
        LocalFree(wargv);
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return dkl::RunLauncher(dkl::JoinArgs(int(argv.size()), argv.data()));
}
