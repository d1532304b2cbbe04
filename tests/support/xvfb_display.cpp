/*
 * Gives tests an X display: the inherited DISPLAY when one is set, otherwise an Xvfb child process
 * on a display number that Xvfb picks itself. The constructor calls Start up to kAttempts times.
 * Start forks Xvfb with -displayfd and reads the number back through a pipe. It then polls until
 * the server exits, answers a real connection setup through ServerAnswers, or kAnswerWait passes,
 * and it stops the server on failure. On success DISPLAY names the new server; the destructor
 * stops any child it owns and then restores the earlier DISPLAY or removes it.
 */
#include "support/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace dkl::test {
namespace {

// Number of servers the constructor starts in turn before giving up; each failed one has already
// been stopped and reaped by Start.
constexpr int kAttempts = 3;
// How long Start keeps repeating the connection check after Xvfb has reported its number, pausing
// 50 ms between checks.
constexpr auto kAnswerWait = std::chrono::seconds(30);

// True when the server of display number `number` accepts a connection the
// way the code under test makes it: the local socket, no authorisation.
bool ServerAnswers(const std::string& number) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // For number "5" the socket path is /tmp/.X11-unix/X5; snprintf truncates rather than overruns
    // sun_path.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%s", number.c_str());
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Connection setup: little-endian, protocol 11.0, no authorisation.
        const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        pollfd p{fd, POLLIN, 0};
        unsigned char status = 0;
        // Succeeds only if the whole setup is sent, a reply arrives within 10 seconds and its
        // first byte is 1; MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the
        // test process.
        ok = send(fd, setup, sizeof setup, MSG_NOSIGNAL) == ssize_t(sizeof setup) &&
             poll(&p, 1, 10000) > 0 && read(fd, &status, 1) == 1 && status == 1;  // 1: Success
    }
    close(fd);
    return ok;
}

bool Exited(pid_t pid) {
    int st = 0;
    // Reaps the child if it has exited; false while it still runs, and also false if waitpid
    // fails.
    return waitpid(pid, &st, WNOHANG) == pid;
}

void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    int st = 0;
    // Blocks until the child is reaped so no zombie is left, waiting again whenever a signal
    // interrupts waitpid.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

XDisplay::XDisplay() {
    // An inherited display is used without checking that it answers, and pid_ stays -1, so the
    // destructor kills nothing.
    if (const char* d = getenv("DISPLAY"); d && *d) {
        hadDisplay_ = true;
        oldDisplay_ = d;
        name_ = d;
        ok_ = true;
        return;
    }
    // A server that reports a display but does not answer on it is replaced.
    for (int i = 0; i < kAttempts && !ok_; ++i) ok_ = Start();
    // DISPLAY changes only on success; after three failures the environment is untouched and
    // error_ holds the last attempt's reason.
    if (ok_) setenv("DISPLAY", name_.c_str(), 1);
}

bool XDisplay::Start() {
    int fds[2];
    if (pipe(fds) != 0) {
        error_ = "pipe failed";
        return false;
    }
    // Xvfb picks a free display number and writes it to the given fd.
    const std::string fdText = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb",         "-displayfd", fdText, "-screen", "0",
                                     "1600x1200x24", "-nolisten",  "tcp",  "-noreset"};
    std::vector<char*> argv;
    // The argv pointers point into args, which outlives execvp in the child.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The server must not outlive a test that is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        // The server's output goes to /dev/null so it does not mix with test output; the pipe's
        // write end is not close-on-exec, so Xvfb can still write the number to it.
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    // The parent drops its copy of the write end, so once the child's copy closes, read returns 0
    // instead of waiting for a writer that is no longer there.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        error_ = "cannot start Xvfb";
        return false;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Reads one byte at a time until a newline, end of file, a read error or 20 seconds without
    // data; "1\n" gives number "1".
    while (poll(&p, 1, 20000) > 0) {
        char c = 0;
        const ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        error_ = "Xvfb did not report a display";
    } else {
        const auto end = std::chrono::steady_clock::now() + kAnswerWait;
        for (;;) {
            // Checking for exit first reports a crashed server at once rather than after 30 s; the
            // child is already reaped, so pid_ is reset without calling Stop.
            if (Exited(pid_)) {
                error_ = "Xvfb :" + number + " exited";
                pid_ = -1;
                return false;
            }
            if (ServerAnswers(number)) {
                name_ = ":" + number;
                return true;
            }
            if (std::chrono::steady_clock::now() > end) break;
            // A poll with no descriptors serves as a 50 ms sleep.
            poll(nullptr, 0, 50);
        }
        error_ = "Xvfb :" + number + " did not answer";
    }
    // Reached when no number came or the server never answered; the server may still be running,
    // so it is terminated and reaped.
    Stop(pid_);
    pid_ = -1;
    return false;
}

XDisplay::~XDisplay() {
    // pid_ is positive only while a server started by Start is running.
    if (pid_ > 0) Stop(pid_);
    if (hadDisplay_) {
        setenv("DISPLAY", oldDisplay_.c_str(), 1);
    } else {
        unsetenv("DISPLAY");
    }
}

}  // namespace dkl::test
