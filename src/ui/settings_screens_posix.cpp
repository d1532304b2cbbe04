// Platform facts of the settings pages: the code page the game client gets
// for non-Unicode text, and opening a folder in the file manager.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "ui/settings_screens.h"
#include "util/files.h"

extern char** environ;

namespace dkl {

bool LocaleUsesCyrillicAnsi(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    const size_t end = locale.find_first_of("_.@");
    const std::string_view lang = locale.substr(0, end);
    const bool latinScript = locale.find("@latin") != std::string_view::npos;
    static constexpr std::string_view kCyrillic[] = {"ru", "uk", "be", "bg", "mk", "sr", "kk",
                                                     "ky", "mn", "tt", "tg", "ba", "sah"};
    for (std::string_view c : kCyrillic)
        if (lang == c) return !latinScript;
    return false;
}

bool SystemAnsiIsCyrillic() {
    // The client runs under Wine here, which takes its code page for
    // non-Unicode programs from the character-type locale.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return LocaleUsesCyrillicAnsi(v);
    }
    return false;
}

void OpenFolder(const std::wstring& dir) {
    const std::string path = Narrow(dir);
    // Only absolute folders, so the path can never read as an option.
    if (path.empty() || path[0] != '/') return;
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(path.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace dkl
