// Copying one file to a new name (seeding a game copy, refreshing a file)
// with the system copy, which keeps attributes and the modification time.
#include <windows.h>

#include "util/files.h"
#include "util/files_win32.h"

namespace dkl {

bool CopyNewFile(const std::wstring& src, const std::wstring& dst) {
    // The system copy keeps attributes and the modification time. A source
    // that a scanner holds for a moment is waited for.
    const std::wstring from = LongPath(src), to = LongPath(dst);
    if (RetryWhileBusy(
            [&] {
                return CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, nullptr,
                                   COPY_FILE_FAIL_IF_EXISTS) != 0;
            },
            src, dst))
        return true;
    // Never leave a partial copy behind, nor touch a file that was there.
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
        DeleteFileW(to.c_str());
    return false;
}

}  // namespace dkl
