#include <windows.h>

#include <shellapi.h>

#include <vector>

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
    // A working folder beyond MAX_PATH cannot be given at all; the new build
    // finds its folder itself. A program name beyond it is tried as it is,
    // then in the long form and as the short name, whichever this system
    // takes.
    const bool dirFits = !dir.empty() && dir.size() < static_cast<size_t>(MAX_PATH - 1);
    std::vector<std::wstring> names = {exe};
    if (exe.size() >= static_cast<size_t>(MAX_PATH - 1)) {
        names.push_back(LongPath(exe));
        std::wstring shortName(32768, L'\0');
        DWORD n = GetShortPathNameW(names.back().c_str(), shortName.data(),
                                    static_cast<DWORD>(shortName.size()));
        if (n > 0 && n < shortName.size()) names.push_back(shortName.substr(0, n));
    }
    bool started = false;
    for (const auto& name : names) {
        std::wstring line = cmd;
        started = CreateProcessW(name.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 dirFits ? dir.c_str() : nullptr, &si, &pi) != FALSE;
        if (started) break;
    }
    if (!started) {
        error = GetLastError();
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    error = 0;
    return true;
}

}  // namespace dkl
