/*
 * Waits on Linux for another process to end, polling a pidfd until it becomes readable, or probing
 * with signal 0 every 50 ms on kernels without pidfd_open.
 */
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "app/after_update.h"

namespace dkl {

void WaitForProcessEnd(long pid, int timeoutMs) {
    if (pid <= 0) return;
    int fd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        // A negative timeoutMs makes poll wait until the process ends; an interrupted poll is
        // retried.
        while (poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
        }
        close(fd);
        return;
    }
    // Any other failure, such as an already vanished process, means there is nothing to wait for.
    if (errno != ENOSYS) return;
    // Kernels without pidfd: look every 50 ms.
    for (int waited = 0; waited < timeoutMs && kill(pid_t(pid), 0) == 0; waited += 50) usleep(50 * 1000);
}

}  // namespace dkl
