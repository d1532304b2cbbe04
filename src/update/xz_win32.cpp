// Windows side of the update module's platform layer.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "update/xz_io.h"
#include "util/files.h"
#include "util/files_win32.h"

namespace dkl {

std::FILE* UpdOpenFile(const std::wstring& path, const char* mode) {
    // A scanner that looks at a fresh file holds it for a moment: every open
    // waits that out.
    if (mode[0] == 'w') {
        long long h = -1;
        RetryWhileBusy([&] { return (h = OpenOwnFile(path, false)) >= 0; }, path);
        if (h < 0) return nullptr;
        int fd = _open_osfhandle(static_cast<intptr_t>(h), _O_BINARY);
        if (fd < 0) {
            CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)));
            return nullptr;
        }
        std::FILE* f = _fdopen(fd, mode);
        if (!f) _close(fd);
        return f;
    }
    // "N": not inherited, so started children never hold our files.
    std::wstring m = Widen(mode) + L"N";
    const std::wstring p = LongPath(path);
    std::FILE* f = nullptr;
    RetryWhileBusy([&] { return (f = _wfopen(p.c_str(), m.c_str())) != nullptr; }, path);
    return f;
}

void UpdNoteWriteError(const std::wstring& path) {
    NoteDiskError(GetLastError(), path);
}

// Windows has no execute bit: a program runs by its name's extension.
void UpdSetNewFileMode(const std::wstring&, const std::wstring&) {}

// The files are opened by the C library; the read-ahead hint has no
// counterpart on an open stream.
void UpdAdviseSequential(std::FILE*) {}

bool UpdMakeDurable(const std::vector<std::wstring>& paths) {
    bool ok = true;
    for (const auto& p : paths) {
        const std::wstring lp = LongPath(p);
        DWORD attr = GetFileAttributesW(lp.c_str());
        // Folder entries are in the file system's journal already.
        if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) continue;
        HANDLE h = CreateFileW(lp.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            ok = false;
            continue;
        }
        if (!FlushFileBuffers(h)) ok = false;
        CloseHandle(h);
    }
    return ok;
}

bool UpdFlushToDisk(std::FILE* f) {
    if (std::fflush(f) != 0) return false;
    auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    return h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
}

bool UpdRemoveEmptyDir(const std::wstring& path) {
    return RemoveDirectoryW(LongPath(path).c_str()) != 0;
}

void UpdMarkHidden(const std::wstring& path) {
    const std::wstring p = LongPath(path);
    DWORD attr = GetFileAttributesW(p.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(p.c_str(), attr | FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace dkl
