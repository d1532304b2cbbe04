/*
 * Windows side of the platform test helpers. It creates uniquely named temporary folders, opens
 * wide paths with stdio, makes sparse files and sets environment variables.
 */
#include <windows.h>
// after windows.h
#include <winioctl.h>

#include <stdexcept>

#include "support/test_support.h"
#include "util/files.h"

namespace dkl::test {

std::wstring MakeTempDir() {
    wchar_t base[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH, base);
    // GetTempPathW returns a length above MAX_PATH when the buffer is too small.
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary folder");
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t name[64];
        // The name mixes the process id, the tick count and the attempt number, so each retry
        // tries a different name.
        swprintf(name, 64, L"dkltest.%08lx%04x", GetCurrentProcessId() ^ GetTickCount(), attempt);
        std::wstring dir = JoinPath(base, name);
        if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        // Only a name clash leads to another try, up to 100 in all. Any other error stops at once
        // and throws.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::runtime_error("cannot create a temporary folder");
}

std::FILE* OpenForWrite(const std::wstring& path) {
    return _wfopen(path.c_str(), L"wb");
}

void MakeSparseFile(const std::wstring& path, uint64_t size) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + Narrow(path));
    DWORD ret = 0;
    // The result of the sparse request is not checked. The file is sized below whether or not it
    // became sparse.
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ret, nullptr);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    // Moving the pointer to size and setting the end there extends the file to exactly size bytes.
    bool ok = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    if (!ok) throw std::runtime_error("cannot size " + Narrow(path));
}

void SetEnv(const char* name, const char* value) {
    _putenv_s(name, value);
}

void UnsetEnv(const char* name) {
    // An empty value removes the variable.
    _putenv_s(name, "");
}

}  // namespace dkl::test
