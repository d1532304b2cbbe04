/*
 * Implements the UDP socket on POSIX. Open creates a non-blocking IPv4 datagram socket, binds it
 * and records the port actually bound. The peer then pairs WaitReadable with repeated Receive
 * calls until one returns -1, while Send retries until the kernel takes the datagram. ResolveIpv4
 * turns a host into the peer's target address, and RandomGuid gives the peer its identity.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "update/raknet_socket.h"

namespace dkl::rak {

bool UdpSocket::Open(uint16_t port, bool loopbackOnly, std::string& error) {
    // Reopening releases any earlier socket first, so a second Open does not leak the descriptor.
    Close();
    // Non-blocking, so Receive returns -1 once the queue is empty instead of stalling Poll.
    // Close-on-exec keeps the socket out of child processes.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Large buffers: a transfer keeps hundreds of datagrams in flight.
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    socklen_t len = sizeof a;
    // getsockname reads back the bound address, so with port 0 port_ gets the number the system
    // picked rather than 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    port_ = ntohs(a.sin_port);
    return true;
}

void UdpSocket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool UdpSocket::WaitReadable(int ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r;
    // A signal interrupting poll restarts the full wait. An ms of 0 only checks, and a negative ms
    // waits without limit.
    do r = ::poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

int UdpSocket::Receive(char* buf, size_t size, Address& from) {
    if (fd_ < 0) return -1;
    for (;;) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // A datagram longer than size is cut to size by recvfrom, and the returned length is the
        // cut one.
        ssize_t n = ::recvfrom(fd_, buf, size, 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n >= 0) {
            from.ip = ntohl(a.sin_addr.s_addr);
            from.port = ntohs(a.sin_port);
            return static_cast<int>(n);
        }
        // An earlier send to a closed port reports here; skip it.
        if (errno == ECONNREFUSED || errno == EINTR) continue;
        // EAGAIN lands here when nothing more is queued, and Receive reports it as -1.
        return -1;
    }
}

bool UdpSocket::Send(const Address& to, const void* data, size_t size) {
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    a.sin_addr.s_addr = htonl(to.ip);
    for (;;) {
        ssize_t n = ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        // Retries without a cap: a full buffer delays the caller in 5 ms slices until the datagram
        // is taken, so Send returns false only for other errors.
        if (errno == EAGAIN || errno == ENOBUFS) {
            // The socket buffer is full: wait until it drains a little.
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 5);
            continue;
        }
        return false;
    }
}

bool ResolveIpv4(const std::string& host, uint32_t& ip) {
    in_addr a{};
    // A dotted address is converted directly, with no name lookup. The result is kept in host byte
    // order, like Address.ip.
    if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
        ip = ntohl(a.s_addr);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    // Only the first IPv4 result is used.
    ip = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(res);
    return true;
}

uint64_t RandomGuid() {
    std::random_device rd;
    // The first draw fills the high half and the second is mixed into the low half.
    return (uint64_t{rd()} << 32) ^ rd();
}

}  // namespace dkl::rak
