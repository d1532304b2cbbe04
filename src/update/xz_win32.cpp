// Windows side of the update module's platform layer.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "update/xz_io.h"
#include "util/files.h"

namespace dkl {

std::FILE* UpdOpenFile(const std::wstring& path, const char* mode) {
    if (mode[0] == 'w') {
        long long h = OpenOwnFile(path, false);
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
    return _wfopen(path.c_str(), m.c_str());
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
        DWORD attr = GetFileAttributesW(p.c_str());
        // Folder entries are in the file system's journal already.
        if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) continue;
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE,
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
    return RemoveDirectoryW(path.c_str()) != 0;
}

void UpdMarkHidden(const std::wstring& path) {
    DWORD attr = GetFileAttributesW(path.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(path.c_str(), attr | FILE_ATTRIBUTE_HIDDEN);
}

}  // namespace dkl
