// Winsock form of the legacy update peer's UDP socket.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <mswsock.h>

#include <random>

#include "net/loopback.h"
#include "update/raknet_socket.h"

namespace dkl::rak {
namespace {

// Winsock calls take SOCKET, while the class stores the platform-neutral NativeSocket. This
// converts it back.
SOCKET S(NativeSocket s) {
    return static_cast<SOCKET>(s);
}

// Codes are reported as numbers only: a code of 5 gives "Winsock error 5".
std::string WsaText(int code) {
    return "Winsock error " + std::to_string(code);
}

}  // namespace

bool UdpSocket::Open(uint16_t port, bool loopbackOnly, std::string& error) {
    Close();
    // Winsock must be started before any socket call. When NetInit fails, Open fails with its own
    // message and no socket is created.
    if (!NetInit()) {
        error = "Winsock is not available";
        return false;
    }
    // WSA_FLAG_NO_HANDLE_INHERIT plays the part of close-on-exec: child processes do not inherit
    // the socket.
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error = WsaText(WSAGetLastError());
        return false;
    }
    // Large buffers: a transfer keeps hundreds of datagrams in flight.
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    // A datagram sent to a closed port would otherwise make the next
    // receive fail with WSAECONNRESET.
    BOOL off = FALSE;
    DWORD ret = 0;
    // The result is not checked. If the option does not take, the WSAECONNRESET skip in Receive
    // still covers the case.
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
    u_long nonBlocking = 1;
    // The socket is made non-blocking here, after creation, because WSASocketW is given no such
    // flag. Receive relies on it to return -1 when the queue is empty rather than block Poll.
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    // getsockname reads back the bound address, so port 0 yields the port the system chose.
    int len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error = WsaText(WSAGetLastError());
        closesocket(s);
        return false;
    }
    fd_ = static_cast<NativeSocket>(s);
    port_ = ntohs(a.sin_port);
    return true;
}

void UdpSocket::Close() {
    if (fd_ != kNone) closesocket(S(fd_));
    fd_ = kNone;
}

bool UdpSocket::WaitReadable(int ms) {
    if (fd_ == kNone) return false;
    WSAPOLLFD p{S(fd_), POLLRDNORM, 0};
    // Unlike the POSIX form there is no retry loop: an error from WSAPoll gives false, the same as
    // a timeout.
    return WSAPoll(&p, 1, ms) > 0;
}

int UdpSocket::Receive(char* buf, size_t size, Address& from) {
    if (fd_ == kNone) return -1;
    for (;;) {
        sockaddr_in a{};
        int len = sizeof a;
        int n =
            recvfrom(S(fd_), buf, static_cast<int>(size), 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n >= 0) {
            from.ip = ntohl(a.sin_addr.s_addr);
            from.port = ntohs(a.sin_port);
            return n;
        }
        // An earlier send to a closed port reports here; skip it.
        int code = WSAGetLastError();
        // WSAEWOULDBLOCK and every other error leave the loop with -1, which the caller takes as
        // no datagram waiting.
        if (code == WSAECONNRESET || code == WSAEINTR) continue;
        return -1;
    }
}

bool UdpSocket::Send(const Address& to, const void* data, size_t size) {
    if (fd_ == kNone) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    a.sin_addr.s_addr = htonl(to.ip);
    for (;;) {
        int n = sendto(S(fd_), static_cast<const char*>(data), static_cast<int>(size), 0,
                       reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (n >= 0) return true;
        int code = WSAGetLastError();
        if (code == WSAEINTR) continue;
        // Retries without a cap: each full-buffer error waits up to 5 ms for room, so Send returns
        // false only for other errors.
        if (code == WSAEWOULDBLOCK || code == WSAENOBUFS) {
            // The socket buffer is full: wait until it drains a little.
            WSAPOLLFD p{S(fd_), POLLWRNORM, 0};
            WSAPoll(&p, 1, 5);
            continue;
        }
        return false;
    }
}

bool ResolveIpv4(const std::string& host, uint32_t& ip) {
    // Resolving can happen before any socket is opened, so Winsock is started here as well.
    if (!NetInit()) return false;
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        ip = ntohl(a.s_addr);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    // Only the first IPv4 result is used. The ip is stored in host byte order, like Address.ip.
    ip = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return true;
}

uint64_t RandomGuid() {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
}

}  // namespace dkl::rak
