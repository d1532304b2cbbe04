// Desktop message on POSIX: the first of zenity, kdialog and xmessage found
// on PATH, started with an argument vector (the text never meets a shell).
#include "app/desktop_message.h"

#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "util/log.h"

extern char** environ;

namespace dkl {
namespace {

// Full path of an executable on PATH, or empty.
std::string FindOnPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // Only absolute folders: a relative entry would depend on the
        // current folder.
        if (dir.empty() || dir[0] != '/') continue;
        std::string full = std::string(dir) + "/" + std::string(name);
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(full.c_str(), X_OK) == 0)
            return full;
    }
    return {};
}

std::vector<std::string> ToolArgs(std::string_view tool, const std::string& title,
                                  const std::string& text) {
    if (tool == "zenity")
        return {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + text};
    if (tool == "kdialog") return {"kdialog", "--title", title, "--error", text};
    // The international resource makes xmessage read the UTF-8 text with the
    // locale's font set instead of as Latin-1.
    return {"xmessage", "-xrm", "*international: true", "-center", "-title", title, "-buttons",
            "OK",       text};
}

}  // namespace

bool ShowDesktopMessage(const std::string& title, const std::string& text) {
    if (DesktopMessageUnattended()) {
        Log("сообщение на рабочем столе не показано: запуск без игрока (DKL_UNATTENDED)");
        return false;
    }
    for (const char* tool : {"zenity", "kdialog", "xmessage"}) {
        const std::string exe = FindOnPath(tool);
        if (exe.empty()) continue;
        std::vector<std::string> args = ToolArgs(tool, title, text);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0) {
            Log("сообщение на рабочем столе: %s не запустился (err=%d)", tool, rc);
            continue;
        }
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        Log("сообщение на рабочем столе: %s", tool);
        return true;
    }
    Log("сообщение на рабочем столе: нет zenity, kdialog или xmessage");
    return false;
}

}  // namespace dkl
