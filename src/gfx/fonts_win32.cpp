// Font files on Windows: the Windows fonts folder.
#include <windows.h>

#include "gfx/fonts.h"
#include "util/files.h"

namespace dkl {

// Returns "<Windows folder>\Fonts\<name>" only when it exists and is not a folder.
std::wstring FindSystemFont(const std::string& fileName) {
    wchar_t dir[MAX_PATH] = {};
    const UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
    // A zero result or one of MAX_PATH or more means the call failed or the path did not fit, so
    // the fixed default is used.
    std::wstring path = n > 0 && n < MAX_PATH ? std::wstring(dir, n) : std::wstring(L"C:\\Windows");
    if (!path.empty() && path.back() != L'\\') path += L'\\';
    path += L"Fonts\\" + Widen(fileName);
    const DWORD attr = GetFileAttributesW(path.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return path;
}

}  // namespace dkl
