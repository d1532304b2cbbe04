/* Runs the sidecar with "--probe" and reads its verdict from standard output,
 * bounded by a deadline so that a stuck sidecar cannot hold up the game. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "dkx87.h"

extern char** environ;

enum {
    kDeadlineSeconds = 5,
    kPollMs = 200,
    kKeepAbove = 3584, /* beyond this much output only the tail is kept */
    kTail = 256,
};

const char* dkx87_last_line(char* text) {
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = '\0';
    char* lf = strrchr(text, '\n');
    return lf ? lf + 1 : text;
}

static pid_t spawn_probe(const char* sidecar, int fds[2], int* error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    /* A pipe end that landed on a standard descriptor is already replaced. */
    if (fds[0] > STDERR_FILENO) posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (fds[1] > STDERR_FILENO) posix_spawn_file_actions_addclose(&actions, fds[1]);
    char* argv[] = {(char*)sidecar, (char*)"--probe", NULL};
    pid_t pid = -1;
    *error = posix_spawn(&pid, sidecar, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return *error == 0 ? pid : -1;
}

/* Reads until end of file, an error or the deadline; returns 1 on time-out. */
static int read_output(const struct dkx87_sys* sys, int fd, int64_t deadline, char* buf, size_t cap,
                       size_t* len) {
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, kPollMs);
        if (ready < 0 && errno != EINTR) return 0;
        if (ready > 0) {
            ssize_t got = read(fd, buf + *len, cap - 1 - *len);
            if (got == 0 || (got < 0 && errno != EINTR)) return 0;
            if (got > 0) {
                *len += (size_t)got;
                if (*len > kKeepAbove) {
                    memmove(buf, buf + *len - kTail, kTail);
                    *len = kTail;
                }
            }
        }
        if (sys->now_seconds(sys->ctx) > deadline) return 1;
    }
}

static void reap(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

/* Waits for the sidecar's exit within the same deadline: a sidecar that closed
 * its output but keeps running must not block the game. Returns 1 when it had
 * to be killed. */
static int wait_exit(const struct dkx87_sys* sys, pid_t pid, int64_t deadline) {
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return 0;
        if (sys->now_seconds(sys->ctx) > deadline) {
            kill(pid, SIGKILL);
            reap(pid);
            return 1;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

void dkx87_run_probe(const struct dkx87_sys* sys, const char* sidecar, struct dkx87_probe* out) {
    out->error = 0;
    out->text[0] = '\0';
    out->line = out->text;
    int fds[2];
    if (pipe(fds) != 0) {
        out->result = DKX87_PROBE_NO_PIPE;
        return;
    }
    pid_t pid = spawn_probe(sidecar, fds, &out->error);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        out->result = DKX87_PROBE_NO_START;
        return;
    }

    int64_t deadline = sys->now_seconds(sys->ctx) + kDeadlineSeconds;
    size_t len = 0;
    int timed_out = read_output(sys, fds[0], deadline, out->text, sizeof out->text, &len);
    close(fds[0]);
    if (timed_out) {
        kill(pid, SIGKILL);
        reap(pid);
    } else {
        timed_out = wait_exit(sys, pid, deadline);
    }
    out->text[len] = '\0';
    out->line = dkx87_last_line(out->text);

    if (timed_out)
        out->result = DKX87_PROBE_TIMED_OUT;
    else if (strncmp(out->line, "supported", 9) == 0)
        out->result = DKX87_PROBE_SUPPORTED;
    else
        out->result = DKX87_PROBE_REFUSED;
}
