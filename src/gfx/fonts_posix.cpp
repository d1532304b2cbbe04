// Font files on POSIX desktops: the system and per-user font folders.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "gfx/fonts.h"
#include "util/files.h"
#include "util/strings.h"

namespace dkl {
namespace {

// The index is built once, on the first lookup, by call_once; after that it is only read.
std::once_flag g_scanOnce;
std::map<std::string, std::string> g_fontIndex;  // lower-case name -> path

// Follows the tree at most five levels below each root. stat follows symbolic links, and
// unreadable folders or entries are skipped.
void Scan(const std::string& dir, int depth) {
    if (depth > 5) return;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            Scan(path, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            // emplace keeps an existing entry, so the scan order decides which path a name gets
            // when it is found twice.
            g_fontIndex.emplace(AsciiLower(name), path);  // first found wins
        }
    }
    closedir(d);
}

void BuildIndex() {
    std::string home;
    if (const char* h = std::getenv("HOME")) home = h;
    std::string dataHome;
    // An empty XDG_DATA_HOME counts as unset.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
        dataHome = x;
    } else if (!home.empty()) {
        dataHome = home + "/.local/share";
    }
    // Per-user folders first, as the font configuration would prefer them.
    if (!dataHome.empty()) Scan(dataHome + "/fonts", 0);
    if (!home.empty()) Scan(home + "/.fonts", 0);
    Scan("/usr/local/share/fonts", 0);
    Scan("/usr/share/fonts", 0);
}

}  // namespace

// The lookup lowercases the name like the index keys; fonts installed after the first call are not
// seen.
std::wstring FindSystemFont(const std::string& fileName) {
    std::call_once(g_scanOnce, BuildIndex);
    auto it = g_fontIndex.find(AsciiLower(fileName));
    return it == g_fontIndex.end() ? std::wstring() : Widen(it->second);
}

}  // namespace dkl
