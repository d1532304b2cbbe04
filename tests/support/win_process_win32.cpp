/*
 * Windows test helpers: map build paths to Wine's host drive and start a child process without a
 * window.
 */
#include "support/win_process.h"

#include "util/files.h"

namespace dkl::test {

std::wstring HostPath(const std::string& builtPath) {
    std::wstring p = Widen(builtPath);
    if (!p.empty() && p[0] == L'/') {
        for (auto& c : p)
            if (c == L'/') c = L'\\';
        p = L"Z:" + p;
    }
    return p;
}

HANDLE StartProcess(const std::wstring& exe, const std::wstring& args) {
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW needs a writable command line, hence cmd.data(). Handles are not inherited.
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return nullptr;
    // Only the process handle goes to the caller.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

}  // namespace dkl::test
