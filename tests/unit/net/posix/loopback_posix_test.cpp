#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/loopback.h"

namespace dkl {
namespace {

NativeSocket ConnectLoopback(int port) {
    return ConnectTcp4("127.0.0.1", port, 5000);
}

TEST(Listen, SystemPortOnLoopbackThatNobodyShares) {
    int port = 0;
    NativeSocket s = ListenLoopback(0, port);
    ASSERT_NE(s, kNoSocket);
    ASSERT_GT(port, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);

    // A second listener of ours on the same port fails.
    int again = 123;
    EXPECT_EQ(ListenLoopback(port, again), kNoSocket);
    EXPECT_EQ(again, 0);

    // So does another program, even with SO_REUSEADDR and a wildcard address.
    int other = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    close(other);
    CloseSock(s);

    // A port another program listens on is refused to us.
    other = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    any.sin_port = 0;
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(other, 1), 0);
    len = sizeof any;
    getsockname(other, reinterpret_cast<sockaddr*>(&any), &len);
    EXPECT_EQ(ListenLoopback(ntohs(any.sin_port), again), kNoSocket);
    close(other);
}

// Our own clients are told apart from others through the kernel's table,
// also when they connect from a dual-stack IPv6 socket.
TEST(PeerOwner, OwnClientsOverIPv4AndDualStack) {
    int port = 0;
    NativeSocket l = ListenLoopback(0, port);
    ASSERT_NE(l, kNoSocket);
    const std::string own = "uid " + std::to_string(geteuid());

    NativeSocket c = ConnectLoopback(port);
    ASSERT_NE(c, kNoSocket);
    NativeSocket a = AcceptWait(l, 20000, nullptr);
    ASSERT_NE(a, kNoSocket);
    std::string peer;
    EXPECT_TRUE(PeerIsOwnUser(a, peer));
    EXPECT_EQ(peer, own);
    CloseSock(a);
    CloseSock(c);

    int c6 = socket(AF_INET6, SOCK_STREAM, 0);
    if (c6 < 0) {
        CloseSock(l);
        GTEST_SKIP() << "no IPv6 sockets here";
    }
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
    ASSERT_EQ(connect(c6, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    a = AcceptWait(l, 20000, nullptr);
    ASSERT_NE(a, kNoSocket);
    EXPECT_TRUE(PeerIsOwnUser(a, peer));
    EXPECT_EQ(peer, own);
    CloseSock(a);
    close(c6);
    CloseSock(l);
}

sockaddr_in LocalOf(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

// The owner is asked of the kernel for the one socket (not read from the
// whole TCP table): found for a real connection from either end, not found
// for a pair of ports nobody uses, and another user's client is told apart
// the same way by both lookups.
TEST(PeerOwner, KernelNamesTheOwnerOfTheOneSocket) {
    int port = 0;
    NativeSocket l = ListenLoopback(0, port);
    ASSERT_NE(l, kNoSocket);
    NativeSocket c = ConnectLoopback(port);
    ASSERT_NE(c, kNoSocket);
    NativeSocket a = AcceptWait(l, 20000, nullptr);
    ASSERT_NE(a, kNoSocket);
    const sockaddr_in client = LocalOf(c), server = LocalOf(a);
    const long me = static_cast<long>(geteuid());
    EXPECT_EQ(SockDiagOwnerUid(client.sin_addr.s_addr, ntohs(client.sin_port),
                               server.sin_addr.s_addr, ntohs(server.sin_port)),
              me);
    EXPECT_EQ(SockDiagOwnerUid(server.sin_addr.s_addr, ntohs(server.sin_port),
                               client.sin_addr.s_addr, ntohs(client.sin_port)),
              me);
    // No such connection: also not the listener on the port asked about,
    // which the kernel names when it finds no connection.
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    int unused = 0;
    NativeSocket gone = ListenLoopback(0, unused);
    ASSERT_NE(gone, kNoSocket);
    CloseSock(gone);
    EXPECT_EQ(SockDiagOwnerUid(client.sin_addr.s_addr, ntohs(client.sin_port), lo,
                               static_cast<uint16_t>(unused)),
              -1);
    EXPECT_EQ(SockDiagOwnerUid(server.sin_addr.s_addr, ntohs(server.sin_port), lo,
                               static_cast<uint16_t>(unused)),
              -1);
    EXPECT_EQ(SockDiagOwnerUid(lo, 1, lo, 2), -1);
    CloseSock(a);
    CloseSock(c);

    if (geteuid() != 0) {
        CloseSock(l);
        GTEST_SKIP() << "another user's client needs root to be made";
    }
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another user's program: nobody.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = lo;
        if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(3);
        char b;
        close(hold[1]);
        (void)!read(hold[0], &b, 1);  // until the parent is done
        _exit(0);
    }
    close(hold[0]);
    a = AcceptWait(l, 20000, nullptr);
    ASSERT_NE(a, kNoSocket);
    for (bool procOnly : {false, true}) {
        SCOPED_TRACE(procOnly ? "tables" : "netlink");
        OwnerLookupProcOnlyForTest(procOnly);
        std::string peer;
        EXPECT_FALSE(PeerIsOwnUser(a, peer));
        EXPECT_EQ(peer, "uid 65534");
    }
    OwnerLookupProcOnlyForTest(false);
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    CloseSock(a);
    CloseSock(l);
}

// POSIX only: the point is that a send to a closed peer fails instead of
// raising SIGPIPE, which Windows does not have. Under Wine 8 this send
// blocks for good instead of failing (not even a send time-out ends it), so
// the case cannot be run there.
TEST(SendAll, ClosedPeerFailsWithoutSigpipe) {
    int port = 0;
    NativeSocket l = ListenLoopback(0, port);
    ASSERT_NE(l, kNoSocket);
    NativeSocket peer = ConnectLoopback(port);
    NativeSocket s = AcceptWait(l, 5000, nullptr);
    ASSERT_NE(s, kNoSocket);
    CloseSock(peer);
    std::string big(4 << 20, 'x');
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) ok = SendAll(s, big);
    EXPECT_FALSE(ok);
    CloseSock(s);
    CloseSock(l);
}

}  // namespace
}  // namespace dkl
