// Windows platform calls of the copies module: process handles, the
// sharing-violation test for a running client, the desktop folders and
// their shell links.
#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdint>
#include <iterator>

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

const char kShortcutExt[] = ".lnk";

std::vector<std::wstring> ShortcutFolders() {
    std::vector<std::wstring> out;
    for (REFKNOWNFOLDERID id : {FOLDERID_Desktop, FOLDERID_PublicDesktop}) {
        PWSTR path = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path && *path)
            out.emplace_back(path);
        CoTaskMemFree(path);
    }
    return out;
}

// The target of a shell link, loaded read-only. COM is set up for the
// calling thread (the clean-up's own) for the length of the call.
bool ReadShortcutTarget(const std::wstring& path, std::string& target) {
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool ok = false;
    IShellLinkW* link = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            wchar_t buf[MAX_PATH * 2] = {};
            // SLGP_RAWPATH: the path as stored, without resolving the link
            // (a missing target must not start a search).
            if (SUCCEEDED(file->Load(path.c_str(), STGM_READ)) &&
                SUCCEEDED(
                    link->GetPath(buf, static_cast<int>(std::size(buf)), nullptr, SLGP_RAWPATH))) {
                target = Narrow(buf);
                ok = true;
            }
            file->Release();
        }
        link->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return ok;
}

unsigned long LastSystemError() {
    return GetLastError();
}

}  // namespace dkl
