// Windows platform calls of the game route: starting the relay program and
// ending relays by program name (process snapshot).
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <cstdint>

#include "game/route.h"
#include "util/files.h"
#include "util/strings.h"

namespace dkl {

std::string RelayProgramName() {
    return "dkl_udp_socks.exe";
}

// Builds a command line with the program quoted and each argument widened and quoted by
// QuoteCommandArg, then starts it with no console window and no inherited handles. An empty
// workDir keeps the caller's current directory. On failure it returns -1 with GetLastError in err.
// Otherwise the thread handle is closed here and the open process handle is returned as an int for
// the caller to keep.
int SpawnDetachedProgram(const std::wstring& program, const std::vector<std::string>& args,
                         const std::wstring& workDir, unsigned long& err) {
    std::wstring cmd = L"\"" + program + L"\"";
    for (const auto& a : args) cmd += L" " + QuoteCommandArg(Widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line buffer, so it gets the string's writable data
    // rather than a constant.
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, workDir.empty() ? nullptr : workDir.c_str(), &si, &pi)) {
        err = GetLastError();
        return -1;
    }
    CloseHandle(pi.hThread);
    // Kernel handles fit in 32 bits (see copies_win32.cpp).
    return static_cast<int>(reinterpret_cast<intptr_t>(pi.hProcess));
}

// Compares executable names ASCII case-insensitively, after appending ".exe" when it is missing:
// "Relay" becomes "relay.exe". Never ends its own process, skips processes it cannot open, and
// does not wait for the ended ones to exit.
void KillProcessesNamed(const std::string& name) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    std::string exeName = AsciiLower(name);
    if (!exeName.ends_with(".exe")) exeName += ".exe";
    DWORD self = GetCurrentProcessId();
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
        if (pe.th32ProcessID == self || !EqualsNoCaseAscii(Narrow(pe.szExeFile), exeName)) continue;
        if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pe.th32ProcessID)) {
            TerminateProcess(h, 0);
            CloseHandle(h);
        }
    }
    CloseHandle(snap);
}

void RouteSleepMs(int ms) {
    // Negative values become 0, which only gives up the rest of the time slice.
    Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0);
}

}  // namespace dkl
