#include <windows.h>

#include <shellapi.h>

#include "update/self_update_platform.h"
#include "util/files.h"
#include "util/files_win32.h"
#include "util/strings.h"

namespace dkl {

std::wstring SelfExePath() {
    // A launcher deep in the folders has a path longer than MAX_PATH: a
    // name that fills the buffer was cut, so the buffer grows.
    std::wstring buf(MAX_PATH + 1, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

std::vector<std::string> SelfOwnArgs() {
    std::vector<std::string> out;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return out;
    for (int i = 1; i < argc; ++i) out.push_back(Narrow(argv[i]));
    LocalFree(argv);
    return out;
}

long SelfProcessId() {
    return static_cast<long>(GetCurrentProcessId());
}

bool SelfSpawn(const std::wstring& exe, const std::vector<std::string>& args,
               const std::wstring& dir, unsigned long& error) {
    // The process id and the start option as plain words; every passed-on
    // argument quoted where needed so that the new build reads it back as it
    // was, quotes and trailing backslashes included.
    std::wstring cmd = L"\"" + exe + L"\"";
    for (size_t i = 0; i < args.size(); ++i)
        cmd += L" " + (i < 2 ? Widen(args[i]) : QuoteCommandArg(Widen(args[i])));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The program's own name may pass MAX_PATH in its long form; a working
    // folder may not at all, and the new build finds its folder itself.
    const std::wstring app = LongPath(exe);
    const bool dirFits = !dir.empty() && dir.size() < static_cast<size_t>(MAX_PATH - 1);
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        dirFits ? dir.c_str() : nullptr, &si, &pi)) {
        error = GetLastError();
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    error = 0;
    return true;
}

}  // namespace dkl
