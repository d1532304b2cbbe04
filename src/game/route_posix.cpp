// POSIX platform calls of the game route: starting the relay program with
// an argument vector (never a shell) and ending relays by program name.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "game/route.h"
#include "util/files.h"
#include "util/strings.h"

// The spawned relay receives the launcher's environment unchanged.
extern char** environ;

namespace dkl {
namespace {

// Reads at most 4096 bytes in a single read, so longer files are cut; open failure or an empty
// read gives an empty string.
std::string ReadSmall(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Both separators are accepted, so a path like "C:\x\dkl_udp_socks.exe" yields the bare file name.
std::string BaseName(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

std::string RelayProgramName() {
    return "dkl_udp_socks";
}

int SpawnDetachedProgram(const std::wstring& program, const std::vector<std::string>& args,
                         const std::wstring& workDir, unsigned long& err) {
    std::string prog = Narrow(program);
    std::string dir = Narrow(workDir);
    std::vector<char*> argv;
    // argv[0] is the program path; the args are copied so that data() gives the writable char
    // pointers posix_spawn takes.
    argv.push_back(prog.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdin, stdout and stderr go to /dev/null.
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no inherited handles
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: a Ctrl+C meant for the launcher's terminal must not
    // end a relay that outlives the launcher.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        err = static_cast<unsigned long>(rc);
        return -1;
    }
    // The returned handle is a pidfd, not the pid. If it cannot be opened, the child is killed and
    // reaped so no untracked relay or zombie is left.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        err = static_cast<unsigned long>(errno);
        ::kill(pid, SIGKILL);
        int st = 0;
        // waitpid is retried when a signal interrupts it.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return static_cast<int>(fd);
}

// Scans /proc for processes other than this one and matches by comm, by the base name of the exe
// link, or by argv[0] with or without ".exe". Each match gets SIGKILL, and entries that cannot be
// read simply do not match.
void KillProcessesNamed(const std::string& name) {
    std::string exeName = name + ".exe";
    DIR* d = ::opendir("/proc");
    if (!d) return;
    pid_t self = ::getpid();
    while (dirent* e = ::readdir(d)) {
        // Only entries starting with a digit 1-9 are process ids.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid == self) continue;
        std::string dir = std::string("/proc/") + e->d_name;
        std::string comm(TrimWs(ReadSmall(dir + "/comm")));
        bool match = EqualsNoCaseAscii(comm, name);
        if (!match) {
            char buf[PATH_MAX + 1];
            // readlink does not add a terminator, so n gives the length; at most PATH_MAX bytes
            // are read into the PATH_MAX + 1 buffer.
            ssize_t n = ::readlink((dir + "/exe").c_str(), buf, PATH_MAX);
            if (n > 0)
                match = EqualsNoCaseAscii(BaseName(std::string(buf, static_cast<size_t>(n))), name);
        }
        if (!match) {
            // A relay run under Wine names its Windows program first.
            std::string cmd = ReadSmall(dir + "/cmdline");
            // cmdline separates arguments with NUL bytes; the part before the first one is
            // argv[0].
            std::string argv0 = cmd.substr(0, cmd.find('\0'));
            std::string base = BaseName(argv0);
            match = !argv0.empty() &&
                    (EqualsNoCaseAscii(base, name) || EqualsNoCaseAscii(base, exeName));
        }
        if (match) ::kill(pid, SIGKILL);
    }
    ::closedir(d);
}

void RouteSleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace dkl
