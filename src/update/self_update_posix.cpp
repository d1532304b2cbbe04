#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string_view>

#include "update/self_update_platform.h"
#include "util/files.h"

extern char** environ;

namespace dkl {

std::wstring SelfExePath() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    std::string_view p(buf, static_cast<size_t>(n));
    // The file this process was started from was renamed over by the update:
    // the name now holds the new build.
    constexpr std::string_view kGone = " (deleted)";
    if (p.size() > kGone.size() && p.substr(p.size() - kGone.size()) == kGone)
        p.remove_suffix(kGone.size());
    return Widen(p);
}

std::vector<std::string> SelfOwnArgs() {
    std::string raw;
    std::vector<std::string> out;
    // A proc file reports no size: read it to its end.
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t pos = raw.find('\0');  // past the program name
    while (pos != std::string::npos && pos + 1 < raw.size()) {
        size_t end = raw.find('\0', pos + 1);
        out.push_back(
            raw.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1));
        pos = end;
    }
    return out;
}

long SelfProcessId() {
    return static_cast<long>(::getpid());
}

bool SelfSpawn(const std::wstring& exe, const std::vector<std::string>& args,
               const std::wstring& dir, unsigned long& error) {
    std::string path = Narrow(exe);
    std::string cwd = Narrow(dir);
    std::vector<std::string> all = {path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The new launcher opens its own sockets and files: none of ours (the
    // login proxy's listening socket above all) may stay open in it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &at, argv.data(), environ);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    error = static_cast<unsigned long>(rc);
    return rc == 0;
}

}  // namespace dkl
