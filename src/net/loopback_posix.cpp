// POSIX socket calls of the loopback helpers.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/loopback.h"
#include "util/tick.h"

namespace dkl {
namespace {

constexpr int kBacklog = 16;

// call_once makes the first result the one every later NetInit call returns, from any thread.
std::once_flag g_netOnce;
bool g_netOk = false;
// Atomic because a test may change it while connection threads call PeerIsOwnUser; when it is set,
// the netlink query is skipped.
std::atomic<bool> g_procTableOnly{false};

// ms <= 0 gives a zero timeval, which for SO_RCVTIMEO and SO_SNDTIMEO means no limit; 2500 gives 2
// s and 500000 µs.
timeval MsToTimeval(int ms) {
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    return tv;
}

// Reads the file status flags, changes only O_NONBLOCK and writes them back, so the other flags
// are kept; false if either fcntl fails.
bool SetNonBlocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// A hang-up or error counts as readable, so the caller's next recv or accept reports it instead of
// waiting on.
bool Readable(short revents) {
    return (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// /proc files report no size: read until the end.
std::string ReadProcFile(const char* path) {
    // An unreadable file gives an empty string, which TcpTableOwnerUid treats as no match. A read
    // error other than EINTR ends with what was read so far.
    std::string out;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

// Nothing to start on POSIX; the once-flag keeps the same contract as the
// Windows socket start-up.
bool NetInit() {
    std::call_once(g_netOnce, [] { g_netOk = true; });
    return g_netOk;
}

// SO_REUSEADDR only lets the port be taken again while connections of an
// earlier run linger in TIME_WAIT (the login proxy closes first, and a
// restarted launcher must get 8455 back at once). It never admits a second
// socket while ours listens: Linux refuses any overlapping bind then, with or
// without the option. The listener is non-blocking so that a connection gone
// between poll and accept cannot block the accept.
NativeSocket ListenLoopback(int port, int& actualPort) {
    // Zeroed first, so every failure leaves it 0.
    actualPort = 0;
    if (!NetInit()) return kNoSocket;
    // Checked before the cast to uint16_t, so 70000 cannot wrap to some other port.
    if (port < 0 || port > 65535) return kNoSocket;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return kNoSocket;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Bound to the loopback address only, so other hosts cannot connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return kNoSocket;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // With port 0 this reports the port the system chose. If it fails, the socket is still
    // returned with actualPort 0.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
        actualPort = ntohs(bound.sin_port);
    }
    return fd;
}

NativeSocket AcceptPending(NativeSocket listener, bool& retry) {
    retry = false;
    for (;;) {
        // The accepted socket gets only SOCK_CLOEXEC, so it is blocking even though the listener
        // is not.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        // These errors mean the waiting connection is gone, so AcceptWait waits again; any other
        // error ends with retry false.
        retry = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED;
        return kNoSocket;
    }
}

int WaitReadable(NativeSocket s, int ms) {
    if (s < 0) return -1;
    pollfd p{s, POLLIN, 0};
    int r = ::poll(&p, 1, ms < 0 ? -1 : ms);
    // An interrupted poll is reported as a time-out, so the caller's loop works out its remaining
    // time and waits again.
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    // POLLNVAL means the descriptor is not open.
    if (p.revents & POLLNVAL) return -1;
    return Readable(p.revents) ? 1 : 0;
}

// Unlike WaitReadable, it retries EINTR itself with the remaining time. A negative ms reaches poll
// unchanged and waits without limit. Both flags may be set at once.
int WaitEitherReadable(NativeSocket a, NativeSocket b, int ms, bool& aReadable, bool& bReadable) {
    aReadable = bReadable = false;
    if (a < 0 || b < 0) return -1;
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const uint32_t start = TickCount();
    for (;;) {
        int wait = ms;
        if (ms >= 0) {
            uint32_t passed = TicksSince(start);
            // Also checked on the first pass: ms = 0 returns 0 without polling at all.
            if (passed >= static_cast<uint32_t>(ms)) return 0;
            wait = static_cast<int>(ms - passed);
        }
        int r = ::poll(p, 2, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        if ((p[0].revents | p[1].revents) & POLLNVAL) return -1;
        aReadable = Readable(p[0].revents);
        bReadable = Readable(p[1].revents);
        return 1;
    }
}

long RecvSome(NativeSocket s, char* buf, size_t n) {
    for (;;) {
        // With SO_RCVTIMEO set, a receive that times out fails and comes back as -1, like any
        // other error.
        ssize_t r = ::recv(s, buf, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : static_cast<long>(r);
    }
}

long SendSome(NativeSocket s, const char* buf, size_t n) {
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE failure instead of a SIGPIPE.
        ssize_t r = ::send(s, buf, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : static_cast<long>(r);
    }
}

bool SetSockTimeouts(NativeSocket s, int recvMs, int sendMs) {
    timeval rt = MsToTimeval(recvMs), st = MsToTimeval(sendMs);
    // The receive limit is set first; if it fails, the send limit is not set at all.
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt) == 0 &&
           ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &st, sizeof st) == 0;
}

// Only the first resolved IPv4 address is tried. The socket is made non-blocking so the connect
// can be bounded by poll, and is made blocking again before it is returned.
NativeSocket ConnectTcp4(const std::string& host, int port, int timeoutMs) {
    if (host.empty() || port <= 0 || port > 65535) return kNoSocket;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
        return kNoSocket;
    }
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        ::freeaddrinfo(res);
        return kNoSocket;
    }
    bool ok = SetNonBlocking(fd, true);
    if (ok && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        // EINPROGRESS is the normal start of a non-blocking connect; any other error fails at
        // once.
        ok = errno == EINPROGRESS;
        if (ok) {
            pollfd p{fd, POLLOUT, 0};
            const uint32_t start = TickCount();
            for (;;) {
                int wait = -1;
                if (timeoutMs > 0) {
                    uint32_t passed = TicksSince(start);
                    if (passed >= static_cast<uint32_t>(timeoutMs)) {
                        ok = false;
                        break;
                    }
                    wait = static_cast<int>(timeoutMs - passed);
                }
                int r = ::poll(&p, 1, wait);
                if (r < 0 && errno == EINTR) continue;
                int err = 0;
                socklen_t len = sizeof err;
                // Becoming writable only means the attempt ended; SO_ERROR 0 tells success from
                // refusal. A poll time-out (r == 0) gives false.
                ok = r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                break;
            }
        }
    }
    ::freeaddrinfo(res);
    // Callers expect a blocking socket, whose receive and send limits then come from
    // SetSockTimeouts.
    if (!ok || !SetNonBlocking(fd, false)) {
        ::close(fd);
        return kNoSocket;
    }
    return fd;
}

long SockDiagOwnerUid(uint32_t localAddr, uint16_t localPort, uint32_t remoteAddr,
                      uint16_t remotePort) {
    // One question about one socket: the kernel looks it up in its hash
    // instead of printing every socket (TIME_WAIT ones included) as text.
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return kOwnerLookupUnavailable;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg{};
    // The length covers both the netlink header and the request that follows it.
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;
    msg.head.nlmsg_seq = 1;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // Every bit set: a socket in any TCP state matches.
    msg.req.idiag_states = ~0u;
    // Ports are converted to network order here; the addresses are already raw network-order words
    // and go in unchanged, and only the first word is used for IPv4.
    msg.req.id.idiag_sport = htons(localPort);
    msg.req.id.idiag_dport = htons(remotePort);
    msg.req.id.idiag_src[0] = localAddr;
    msg.req.id.idiag_dst[0] = remoteAddr;
    // No cookie: the kernel finds the socket by addresses and ports alone.
    msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // A 2-second receive limit, so a reply that never comes ends as kOwnerLookupUnavailable
    // instead of blocking the thread.
    const timeval limit = MsToTimeval(2000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof msg)) {
        ::close(fd);
        return kOwnerLookupUnavailable;
    }
    // Aligned for nlmsghdr because the walk below reads headers straight out of this buffer. A
    // single receive is read.
    alignas(nlmsghdr) char buf[4096];
    ssize_t got;
    do {
        got = ::recv(fd, buf, sizeof buf, 0);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return kOwnerLookupUnavailable;
    int len = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            // An error message too short to hold nlmsgerr ends the walk as unavailable.
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // ENOENT means the kernel has no such socket (-1); any other error is unavailable,
            // which makes the caller fall back to the TCP tables.
            return e->error == -ENOENT ? -1 : kOwnerLookupUnavailable;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Only the socket asked about counts: with no such connection the
        // kernel may name the listener on that port instead. A dual-stack
        // client's socket answers with its IPv4-mapped addresses.
        const bool mapped = m->idiag_family == AF_INET6;
        const auto addrOk = [&](const __be32* a, uint32_t want) {
            return mapped ? a[0] == 0 && a[1] == 0 && a[2] == htonl(0xffff) && a[3] == want
                          : a[0] == want;
        };
        if (m->id.idiag_sport != htons(localPort) || m->id.idiag_dport != htons(remotePort) ||
            !addrOk(m->id.idiag_src, localAddr) || !addrOk(m->id.idiag_dst, remoteAddr))
            return -1;
        return static_cast<long>(m->idiag_uid);
    }
    // A reply with neither a socket record nor an error counts as unavailable.
    return kOwnerLookupUnavailable;
}

void OwnerLookupProcOnlyForTest(bool procOnly) {
    g_procTableOnly = procOnly;
}

// The owner of the client's end of the connection: its local address is our
// peer, its remote address is us. The kernel is asked for that one socket;
// its whole TCP tables are read only where it cannot be asked.
bool PeerIsOwnUser(NativeSocket s, std::string& peer) {
    // Preset so that every false return still leaves a text for the log.
    peer = "владелец не найден";
    sockaddr_in self{}, other{};
    socklen_t ls = sizeof self, lo = sizeof other;
    // Both ends must be IPv4; any other family gives false.
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&self), &ls) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr*>(&other), &lo) != 0 ||
        self.sin_family != AF_INET || other.sin_family != AF_INET)
        return false;
    // Ports are turned into host order because SockDiagOwnerUid applies htons to them again; the
    // addresses pass through raw.
    long uid = g_procTableOnly ? kOwnerLookupUnavailable
                               : SockDiagOwnerUid(other.sin_addr.s_addr, ntohs(other.sin_port),
                                                  self.sin_addr.s_addr, ntohs(self.sin_port));
    if (uid == kOwnerLookupUnavailable) {
        // The tables are read only when netlink could not answer, not when it said there is no
        // such socket; tcp is read first, then tcp6 with the mapped form.
        uid = TcpTableOwnerUid(ReadProcFile("/proc/net/tcp"),
                               ProcTcpAddr4(other.sin_addr.s_addr, ntohs(other.sin_port)),
                               ProcTcpAddr4(self.sin_addr.s_addr, ntohs(self.sin_port)));
        if (uid < 0)
            uid = TcpTableOwnerUid(ReadProcFile("/proc/net/tcp6"),
                                   ProcTcpAddr6Mapped(other.sin_addr.s_addr, ntohs(other.sin_port)),
                                   ProcTcpAddr6Mapped(self.sin_addr.s_addr, ntohs(self.sin_port)));
    }
    if (uid < 0) return false;
    peer = "uid " + std::to_string(uid);
    // Compared with the effective uid of this process.
    return static_cast<uid_t>(uid) == ::geteuid();
}

void CloseSock(NativeSocket s) {
    // shutdown(SHUT_WR) sends the end of the stream after any queued data before the descriptor is
    // closed; the results of both calls are ignored.
    if (s == kNoSocket) return;
    ::shutdown(s, SHUT_WR);
    ::close(s);
}

}  // namespace dkl
