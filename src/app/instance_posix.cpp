// The claim is an abstract unix socket named after the user and the data
// folder: the kernel releases it when the process ends, however it ends, and
// a second start connects to it to ask for the window. The name is easy to
// guess and any user can bind it, so both ends check who is on the other
// side (SO_PEERCRED) before they trust it.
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
int g_holder = -1;  // our connection to a holder of this user, once checked

socklen_t Address(sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    const std::string name = InstanceSocketName();
    // Abstract namespace: the path starts with a zero byte.
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Uid of the process at the other end of a connected unix socket; -1 when
// the kernel does not say.
long PeerUid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
    return static_cast<long>(cred.uid);
}

// Connects to the holder of the name. Non-blocking, so that a holder that
// never accepts cannot stall the start. -1 when it cannot be reached; uid
// gets the holder's uid.
int ConnectHolder(long& uid) {
    uid = -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a;
    socklen_t len = Address(a);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        close(fd);
        return -1;
    }
    uid = PeerUid(fd);
    return fd;
}

}  // namespace

std::string InstanceSocketName() {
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

bool InstanceClaim() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_un a;
    socklen_t len = Address(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        int err = errno;
        close(fd);
        if (err != EADDRINUSE) {
            Log("single instance: bind failed (%d)", err);
            return true;
        }
        long uid = -1;
        int holder = ConnectHolder(uid);
        if (holder >= 0 && uid == static_cast<long>(geteuid())) {
            g_holder = holder;
            return false;
        }
        if (holder >= 0) close(holder);
        // Someone else holds the name: a launcher of ours is not running
        // there, and refusing to start would hand that user a switch to
        // keep the launcher off.
        const std::string who = uid >= 0 ? "uid " + std::to_string(uid) : "владелец неизвестен";
        Log("single instance: имя занято чужим процессом (%s) — запуск без проверки", who.c_str());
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
    int fd = g_holder;
    g_holder = -1;
    if (fd < 0) {
        long uid = -1;
        fd = ConnectHolder(uid);
        if (fd >= 0 && uid != static_cast<long>(geteuid())) {
            close(fd);
            return false;
        }
    }
    if (fd < 0) return false;
    bool ok = send(fd, "show\n", 5, MSG_NOSIGNAL) == 5;
    close(fd);
    return ok;
}

bool InstanceTakeShowRequest() {
    if (g_listen < 0) return false;
    bool any = false;
    for (;;) {
        int c = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        // Only a start of this user may bring the window up.
        if (PeerUid(c) == static_cast<long>(geteuid())) any = true;
        close(c);
    }
    return any;
}

void InstanceRelease() {
    if (g_listen >= 0) close(g_listen);
    if (g_holder >= 0) close(g_holder);
    g_listen = g_holder = -1;
}

}  // namespace dkl
