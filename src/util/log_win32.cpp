// Windows half of the log.
#include <windows.h>

#include "util/log_sink.h"

namespace dkl {

// SYSTEMTIME already holds the full year and a month counted from 1, so its fields go into
// LocalStamp unchanged.
LocalStamp NowLocal() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

uint64_t AppendLine(const std::wstring& path, const char* data, size_t len) {
    // Append-only access keeps whole lines even when another process appends too.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    while (len > 0) {
        DWORD w = 0;
        // A failed or zero-byte write ends the loop with len still above zero, which makes the
        // result 0 below.
        if (!WriteFile(h, data, static_cast<DWORD>(len), &w, nullptr) || w == 0) break;
        data += w;
        len -= w;
    }
    LARGE_INTEGER size{};
    // The size is read through the same handle after the write, so it already includes this line.
    uint64_t result =
        len == 0 && GetFileSizeEx(h, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
    CloseHandle(h);
    return result;
}

}  // namespace dkl
