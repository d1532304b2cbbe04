// The legacy peer's UDP socket on its own, over loopback: datagrams both
// ways with the sender's address, a wait that ends without data, a send to
// a port nobody holds that must not break later receives, and resolution.
#include <gtest/gtest.h>

#include <string>

#include "update/raknet_socket.h"

namespace dkl::rak {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// The next datagram within a generous bound; its length, or -1.
int ReceiveWithin(UdpSocket& s, char* buf, size_t size, Address& from) {
    for (int i = 0; i < 600; ++i) {
        int n = s.Receive(buf, size, from);
        if (n >= 0) return n;
        s.WaitReadable(100);
    }
    return -1;
}

TEST(RaknetSocket, DatagramsBothWaysWithTheSendersAddress) {
    UdpSocket a, b;
    std::string err;
    ASSERT_TRUE(a.Open(0, true, err)) << err;
    ASSERT_TRUE(b.Open(0, true, err)) << err;
    EXPECT_NE(a.LocalPort(), 0);
    EXPECT_NE(a.LocalPort(), b.LocalPort());

    char buf[2048];
    Address from;
    // Nothing waits yet: no datagram, and a short wait ends empty.
    EXPECT_EQ(a.Receive(buf, sizeof buf, from), -1);
    EXPECT_FALSE(a.WaitReadable(0));
    EXPECT_FALSE(a.WaitReadable(50));

    const std::string big(1400, 'q');
    for (const std::string& msg : {std::string("\x05hello", 6), big}) {
        ASSERT_TRUE(a.Send({kLoopback, b.LocalPort()}, msg.data(), msg.size()));
        ASSERT_TRUE(b.WaitReadable(60000));
        int n = ReceiveWithin(b, buf, sizeof buf, from);
        ASSERT_EQ(n, static_cast<int>(msg.size()));
        EXPECT_EQ(std::string(buf, size_t(n)), msg);
        EXPECT_EQ(from, (Address{kLoopback, a.LocalPort()}));
    }
    // And back to the address the datagram came from.
    ASSERT_TRUE(b.Send(from, "pong", 4));
    Address back;
    ASSERT_EQ(ReceiveWithin(a, buf, sizeof buf, back), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(back.port, b.LocalPort());
}

TEST(RaknetSocket, SendToAClosedPortDoesNotBreakLaterReceives) {
    UdpSocket a, gone;
    std::string err;
    ASSERT_TRUE(a.Open(0, true, err)) << err;
    ASSERT_TRUE(gone.Open(0, true, err)) << err;
    const uint16_t closedPort = gone.LocalPort();
    gone.Close();
    EXPECT_FALSE(gone.IsOpen());
    EXPECT_FALSE(gone.Send({kLoopback, a.LocalPort()}, "x", 1));

    // The system may answer with "port unreachable"; the socket stays usable.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.Send({kLoopback, closedPort}, "lost", 4));
    UdpSocket c;
    ASSERT_TRUE(c.Open(0, true, err)) << err;
    ASSERT_TRUE(c.Send({kLoopback, a.LocalPort()}, "later", 5));
    char buf[64];
    Address from;
    ASSERT_EQ(ReceiveWithin(a, buf, sizeof buf, from), 5);
    EXPECT_EQ(std::string(buf, 5), "later");
    EXPECT_EQ(from.port, c.LocalPort());
}

TEST(RaknetSocket, ABusyPortIsRefusedWithAReason) {
    UdpSocket a, b;
    std::string err;
    ASSERT_TRUE(a.Open(0, true, err)) << err;
    EXPECT_FALSE(b.Open(a.LocalPort(), true, err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(b.IsOpen());
}

TEST(RaknetSocket, ResolvesDottedAddressesAndNames) {
    struct {
        const char* host;
        bool ok;
        uint32_t ip;
    } cases[] = {
        {"127.0.0.1", true, kLoopback},
        {"198.51.100.3", true, 0xC6336403},
        {"localhost", true, kLoopback},
        {"no-such-host.invalid", false, 0},
    };
    for (const auto& c : cases) {
        uint32_t ip = 0;
        EXPECT_EQ(ResolveIpv4(c.host, ip), c.ok) << c.host;
        if (c.ok) {
            EXPECT_EQ(ip, c.ip) << c.host;
        }
    }
    EXPECT_NE(RandomGuid(), RandomGuid());
}

}  // namespace
}  // namespace dkl::rak
