#include <windows.h>

#include <shellapi.h>

#include "update/self_update_platform.h"
#include "util/files.h"
#include "util/strings.h"

namespace dkl {

std::wstring SelfExePath() {
    wchar_t buf[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::wstring(buf, n);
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
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
        error = GetLastError();
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    error = 0;
    return true;
}

}  // namespace dkl
