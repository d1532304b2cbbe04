// Portable part of the file helpers; platform calls live in files_<os>.cpp.
#include "util/files.h"

#include <cstdio>
#include <mutex>

#include "util/files_platform.h"
#include "util/platform.h"

namespace dkl {
namespace {

std::mutex g_overrideMu;
std::wstring g_exeDirOverride;
std::wstring g_appDataOverride;
std::wstring g_privateDir;  // the data folder made private in this process

// Kept per thread, so a note made on one worker is read only by a TakeDiskTrouble on that same
// thread.
thread_local DiskTrouble t_trouble = DiskTrouble::Clear;
thread_local std::wstring t_troubleFolder;

}  // namespace

std::wstring ExeDir() {
    {
        std::lock_guard lk(g_overrideMu);
        if (!g_exeDirOverride.empty()) return g_exeDirOverride;
    }
    return SystemExeDir();
}

std::wstring DataDirPath() {
    std::wstring dir;
    {
        std::lock_guard lk(g_overrideMu);
        dir = g_appDataOverride;
    }
    if (dir.empty()) dir = SystemAppDataDir();
    // With neither an override nor a system folder, the data goes to a hidden folder beside the
    // executable.
    if (dir.empty()) dir = JoinPath(ExeDir(), L".dklauncher");
    return dir;
}

std::wstring AppDataDir() {
    const std::wstring dir = DataDirPath();
    EnsureDir(dir);
    bool first = false;
    {
        std::lock_guard lk(g_overrideMu);
        // g_privateDir remembers the last folder made private, so repeated calls for the same
        // folder skip the tree walk; a new override folder makes it run again. Only the thread
        // that sets it under the lock does the walk.
        first = g_privateDir != dir;
        if (first) g_privateDir = dir;
    }
    if (first) MakeDataDirPrivate(dir);
    return dir;
}

void SetExeDirForTest(const std::wstring& dir) {
    std::lock_guard lk(g_overrideMu);
    g_exeDirOverride = dir;
}

void SetAppDataDirForTest(const std::wstring& dir) {
    std::lock_guard lk(g_overrideMu);
    g_appDataOverride = dir;
}

void NoteDiskError(unsigned long err, const std::wstring& path) {
    const DiskTrouble t = DiskTroubleOf(err);
    // Errors that map to Clear leave an earlier note in place rather than erasing it.
    if (t == DiskTrouble::Clear) return;
    t_trouble = t;
    // Only the parent folder is kept, because the player's message names a folder, not a file.
    t_troubleFolder = ParentDir(path);
}

DiskTrouble TakeDiskTrouble(std::wstring* folder) {
    DiskTrouble t = t_trouble;
    if (folder) *folder = t_troubleFolder;
    t_trouble = DiskTrouble::Clear;
    t_troubleFolder.clear();
    return t;
}

std::wstring ParentDir(const std::wstring& path) {
    size_t pos = path.find_last_of(L"\\/");
    if (pos == std::wstring::npos) return {};
    // Example: "a/b/c" gives "a/b"; "/x" gives an empty string, because the separator sits at
    // position 0.
    return path.substr(0, pos);
}

std::wstring JoinPath(const std::wstring& base, const std::wstring& rel) {
    if (base.empty()) return rel;
    std::wstring out = base;
    wchar_t last = out.back();
    // A base that already ends in either separator gets none added. Example with '/' as the
    // separator: "a/" and "b\c" give "a/b/c".
    if (last != L'\\' && last != L'/') out.push_back(kPathSep);
    for (wchar_t c : rel) out.push_back((c == L'/' || c == L'\\') ? kPathSep : c);
    return out;
}

std::string DiskTroubleText(DiskTrouble trouble, const std::wstring& folder) {
    switch (trouble) {
        case DiskTrouble::NoSpace:
            return "нет места на диске";
        case DiskTrouble::NoAccess:
            return "нет доступа к папке " + Narrow(folder);
        default:
            return {};
    }
}

std::string HumanBytes(uint64_t n) {
    char buf[32];
    // Each tier divides by its own unit: 3072 bytes prints as 3 in the kilobyte unit with no
    // decimals, and 1572864 prints as 1.5 in the megabyte unit.
    if (n < 1024ull)
        std::snprintf(buf, sizeof buf, "%u Б", static_cast<unsigned>(n));
    else if (n < 1048576ull)
        std::snprintf(buf, sizeof buf, "%.0f КБ", static_cast<double>(n) / 1024.0);
    else if (n < 1073741824ull)
        std::snprintf(buf, sizeof buf, "%.1f МБ", static_cast<double>(n) / 1048576.0);
    else
        std::snprintf(buf, sizeof buf, "%.2f ГБ", static_cast<double>(n) / 1073741824.0);
    return buf;
}

}  // namespace dkl
