// Copying one file to a new name (seeding a game copy, refreshing a file)
// with the system copy, which keeps attributes and the modification time.
#include <windows.h>

#include "util/files.h"

namespace dkl {

bool CopyNewFile(const std::wstring& src, const std::wstring& dst) {
    // The system copy keeps attributes and the modification time.
    if (CopyFileExW(src.c_str(), dst.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS))
        return true;
    // Never leave a partial copy behind, nor touch a file that was there.
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
        DeleteFileW(dst.c_str());
    return false;
}

}  // namespace dkl
