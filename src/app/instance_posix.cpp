// The claim is an abstract unix socket named after the user and the data
// folder: the kernel releases it when the process ends, however it ends, and
// a second start connects to it to ask for the window.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/instance.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

int g_listen = -1;

std::string SocketName() {
    // FNV-1a of the data folder: different folders are different launchers.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : Narrow(AppDataDir())) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "Draskel.Launcher.Single/%u/%016llx", unsigned(getuid()),
                  static_cast<unsigned long long>(h));
    return buf;
}

socklen_t Address(sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    const std::string name = SocketName();
    // Abstract namespace: the path starts with a zero byte.
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

bool InstanceClaim() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_un a;
    socklen_t len = Address(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        int err = errno;
        close(fd);
        if (err == EADDRINUSE) return false;
        Log("single instance: bind failed (%d)", err);
        return true;
    }
    if (listen(fd, 8) != 0) {
        close(fd);
        return true;
    }
    g_listen = fd;
    return true;
}

bool InstanceSignalOther() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a;
    socklen_t len = Address(a);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
              send(fd, "show\n", 5, MSG_NOSIGNAL) == 5;
    close(fd);
    return ok;
}

bool InstanceTakeShowRequest() {
    if (g_listen < 0) return false;
    bool any = false;
    for (;;) {
        int c = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        any = true;
        close(c);
    }
    return any;
}

void InstanceRelease() {
    if (g_listen >= 0) close(g_listen);
    g_listen = -1;
}

}  // namespace dkl
