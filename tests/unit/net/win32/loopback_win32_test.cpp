#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include <gtest/gtest.h>

#include "net/loopback.h"

namespace dkl {
namespace {

SOCKET Tcp() {
    return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
}

TEST(Listen, ExclusivePortOnLoopback) {
    ASSERT_TRUE(NetInit());
    int port = 0;
    NativeSocket s = ListenLoopback(0, port);
    ASSERT_NE(s, kNoSocket);
    ASSERT_GT(port, 0);
    sockaddr_in addr{};
    int len = sizeof addr;
    ASSERT_EQ(getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);

    int again = 123;
    EXPECT_EQ(ListenLoopback(port, again), kNoSocket);
    EXPECT_EQ(again, 0);

    // Windows lets SO_REUSEADDR take over a port; the exclusive option of
    // our listener refuses that, on loopback and on the wildcard address.
    for (u_long host : {u_long(INADDR_LOOPBACK), u_long(INADDR_ANY)}) {
        SOCKET other = Tcp();
        BOOL one = TRUE;
        setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
                   sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u_short>(port));
        a.sin_addr.s_addr = htonl(host);
        EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << host;
        closesocket(other);
    }
    CloseSock(s);
}

TEST(Connect, RefusedAndUnresolvedGiveNoSocket) {
    int port = 0;
    NativeSocket l = ListenLoopback(0, port);
    ASSERT_NE(l, kNoSocket);
    CloseSock(l);  // nobody listens there now
    EXPECT_EQ(ConnectTcp4("127.0.0.1", port, 5000), kNoSocket);
    EXPECT_EQ(ConnectTcp4("", port, 5000), kNoSocket);
    EXPECT_EQ(ConnectTcp4("127.0.0.1", 0, 5000), kNoSocket);
}

struct Pair {
    NativeSocket l = kNoSocket, peer = kNoSocket, s = kNoSocket;
    Pair() {
        int port = 0;
        l = ListenLoopback(0, port);
        peer = ConnectTcp4("127.0.0.1", port, 5000);
        s = AcceptWait(l, 5000, nullptr);
    }
    ~Pair() {
        CloseSock(s);
        CloseSock(peer);
        CloseSock(l);
    }
};

bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The connection's other end is this process: its owner is this user.
// Wine's own table names no owning process; the host's socket table then
// tells the owner's uid.
TEST(PeerOwner, OwnClientIsOwnUser) {
    Pair p;
    ASSERT_NE(p.s, kNoSocket);
    std::string peer;
    EXPECT_TRUE(PeerIsOwnUser(p.s, peer)) << peer;
    if (UnderWine())
        EXPECT_EQ(peer.rfind("uid ", 0), 0u) << peer;
    else
        EXPECT_EQ(peer, "pid " + std::to_string(GetCurrentProcessId()));
}

// A socket that is not one end of a connection has no peer to own.
TEST(PeerOwner, NoConnectionIsRefused) {
    int port = 0;
    NativeSocket l = ListenLoopback(0, port);
    ASSERT_NE(l, kNoSocket);
    std::string peer;
    EXPECT_FALSE(PeerIsOwnUser(l, peer));
    CloseSock(l);
}

}  // namespace
}  // namespace dkl
