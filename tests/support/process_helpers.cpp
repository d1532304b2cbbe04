/*
 * Starts and watches child processes for tests through posix_spawn, with no shell. SpawnHelper
 * ties the child to a standard-input pipe whose write end the caller keeps, and returns the
 * child's first output line. The Wait functions check every 20 ms (Nap) until a timeout, through
 * /proc, waitid or kill. KillChild and the file writers are used for cleanup and setup.
 */
#include "support/process_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/test_support.h"
#include "util/files.h"

// Passed to posix_spawn so that children inherit this process's environment.
extern char** environ;

namespace dkl::test {
namespace {

void Nap() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

std::string SpawnHelper(std::vector<std::string> args, pid_t& pid, int& lifeline,
                        int timeoutMs) {
    pid = -1;
    lifeline = -1;
    std::vector<char*> argv;
    // argv points into the strings of args, which is taken by value and outlives the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    // O_CLOEXEC keeps these pipes out of other children; dup2 onto descriptors 0 and 1 clears the
    // flag in this child.
    if (pipe2(in, O_CLOEXEC) != 0) return {};
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return {};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t child = 0;
    const int rc = posix_spawn(&child, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends, so closing the lifeline gives the helper end-of-file and
    // the helper's exit ends the read below.
    close(in[0]);
    close(out[1]);
    // The lifeline goes to the caller even when the spawn fails, so the caller closes it.
    lifeline = in[1];
    if (rc != 0) {
        close(out[0]);
        return {};
    }
    pid = child;
    std::string line;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // timeoutMs bounds the wait for each byte. Reading stops on timeout, end of file or
        // newline, and the newline is not kept.
        if (poll(&p, 1, timeoutMs) <= 0) break;
        char c;
        if (read(out[0], &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    close(out[0]);
    return line;
}

pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args,
                 const std::string& argv0) {
    std::vector<std::string> all;
    all.push_back(argv0.empty() ? program : argv0);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input comes from /dev/null; standard output and error are inherited.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool WaitForArgv0(pid_t pid, const std::string& argv0, int timeoutMs) {
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;  // gone
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        // cmdline separates arguments with NUL bytes, so strnlen keeps only the first one. A
        // failed open means the process is gone.
        if (n > 0 && std::string(buf, strnlen(buf, static_cast<size_t>(n))) == argv0) return true;
        Nap();
    }
    return false;
}

bool WaitEndedNoReap(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        siginfo_t si{};
        // WNOWAIT leaves the child waitable for the code under test. With WNOHANG, a running child
        // returns 0 with si_pid 0, hence the pid check.
        if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            si.si_pid == pid)
            return true;
        Nap();
    }
    return false;
}

bool WaitGone(pid_t pid, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        int st = 0;
        // Reaping our own child first matters: a zombie would still answer kill with 0.
        waitpid(pid, &st, WNOHANG);  // fails with ECHILD for others' processes
        if (kill(pid, 0) != 0 && errno == ESRCH) return true;
        Nap();
    }
    return false;
}

void KillChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
}

void CopyExecutable(const std::wstring& src, const std::wstring& dst) {
    WriteExecutable(dst, ReadFile(src));
}

void WriteExecutable(const std::wstring& path, const std::string& content) {
    WriteFile(path, content);
    // 0755: owner read, write and execute; everyone else read and execute.
    chmod(Narrow(path).c_str(), 0755);
}

std::string WaitForLines(const std::wstring& path, size_t minLines, int timeoutMs) {
    std::string text;
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        text = ReadFile(path);
        // Counts newline characters; on timeout the last text read is returned.
        if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= minLines)
            return text;
        Nap();
    }
    return text;
}

}  // namespace dkl::test
