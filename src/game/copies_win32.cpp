// Windows platform calls of the copies module: process handles, the
// sharing-violation test for a running client.
#include <windows.h>

#include <cstdint>

#include "game/copies.h"
#include "util/files.h"

namespace dkl {
namespace {

// Kernel handles fit in 32 bits on every Windows (the system keeps them
// below 2^24 so that 32- and 64-bit processes can share them).
HANDLE H(int handle) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

}  // namespace

int OpenProcessHandle(uint32_t pid) {
    if (pid == 0) return -1;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                           FALSE, pid);
    return h ? static_cast<int>(reinterpret_cast<intptr_t>(h)) : -1;
}

void CloseProcessHandle(int handle) {
    if (handle >= 0) CloseHandle(H(handle));
}

bool ProcessEnded(int handle, ProcEnd* end) {
    if (handle < 0) return true;
    DWORD r = WaitForSingleObject(H(handle), 0);
    if (r == WAIT_TIMEOUT) return false;
    DWORD code = 0;
    if (r == WAIT_OBJECT_0 && end && GetExitCodeProcess(H(handle), &code)) {
        end->known = true;
        end->code = code;
    }
    return true;
}

void TerminateProcessHandle(int handle) {
    if (handle < 0) return;
    TerminateProcess(H(handle), 1);
    WaitForSingleObject(H(handle), 10000);
}

// Windows paths are already what the caller compares.
std::string UnixPathFromWine(const std::string& path) {
    return path;
}

bool ProgramRunning(const std::wstring& programPath) {
    // A running executable image cannot be opened for writing.
    HANDLE h = CreateFileW(programPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

// The shortcut clean-up reads desktop entries; the Windows shell links of
// the older distribution are not looked at yet.
std::vector<std::wstring> ShortcutFolders() {
    return {};
}

unsigned long LastSystemError() {
    return GetLastError();
}

}  // namespace dkl
