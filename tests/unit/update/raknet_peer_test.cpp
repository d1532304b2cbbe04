// The legacy peer's reliability layer between two real UDP sockets on
// loopback: handshake, ordered delivery of small and split messages, the
// reassembly bound, and a full server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "update/raknet_peer.h"

namespace dkl::rak {
namespace {

// Polls both peers until done() holds; false after a generous bound.
bool PumpUntil(Peer& a, Peer& b, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        a.Poll(1);
        b.Poll(1);
    }
    return true;
}

struct Pair {
    explicit Pair(PeerOptions clientOptions = {}, PeerOptions serverOptions = {})
        : client(clientOptions), server(serverOptions) {
        std::string err;
        EXPECT_TRUE(server.Start(0, true, err)) << err;
        EXPECT_TRUE(client.Start(0, true, err)) << err;
        EXPECT_TRUE(client.Connect("127.0.0.1", server.LocalPort(), 12, 500));
    }
    // Next packet of one side with this first byte, skipping others.
    bool Await(Peer& side, uint8_t id, Packet& out) {
        return PumpUntil(client, server, [&] {
            while (side.Receive(out))
                if (static_cast<uint8_t>(out.data[0]) == id) return true;
            return false;
        });
    }
    Peer client, server;
};

TEST(RaknetPeer, HandshakeThenOrderedSmallAndSplitMessages) {
    Pair p;
    Packet accepted, incoming;
    ASSERT_TRUE(p.Await(p.client, kIdConnectionRequestAccepted, accepted));
    ASSERT_TRUE(p.Await(p.server, kIdNewIncomingConnection, incoming));

    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
    std::vector<std::string> sent;
    for (int i = 0; i < 50; ++i) {
        std::string m = std::string(1, static_cast<char>(200)) + std::to_string(i);
        if (i % 10 == 5) m += big;  // every tenth is split into many parts
        sent.push_back(m);
        ASSERT_TRUE(p.server.Send(incoming.from, m, kReliableOrdered, 0));
    }
    std::vector<std::string> got;
    ASSERT_TRUE(PumpUntil(p.client, p.server, [&] {
        Packet pk;
        while (p.client.Receive(pk))
            if (static_cast<uint8_t>(pk.data[0]) == 200) got.push_back(pk.data);
        return got.size() == sent.size();
    }));
    EXPECT_EQ(got, sent);
}

TEST(RaknetPeer, SplitMessagesBeyondTheBoundEndTheConnection) {
    PeerOptions small;
    small.maxSplitBytes = 64 * 1024;
    Pair p(small);
    Packet accepted, incoming, lost;
    ASSERT_TRUE(p.Await(p.client, kIdConnectionRequestAccepted, accepted));
    ASSERT_TRUE(p.Await(p.server, kIdNewIncomingConnection, incoming));
    ASSERT_TRUE(p.server.Send(incoming.from, std::string(200000, 'x'), kReliableOrdered, 0));
    ASSERT_TRUE(p.Await(p.client, kIdConnectionLost, lost));
    EXPECT_FALSE(p.client.LastError().empty());
}

TEST(RaknetPeer, AFullServerRefusesAndAnOldProtocolIsRefused) {
    PeerOptions none;
    none.maxConnections = 0;
    Pair p({}, none);
    Packet refusal;
    ASSERT_TRUE(p.Await(p.client, kIdNoFreeIncomingConnections, refusal));

    // A request with another protocol number gets the incompatibility answer.
    UdpSocket raw;
    std::string err;
    ASSERT_TRUE(raw.Open(0, true, err));
    std::string r1 = OpenRequest1(576);
    r1[17] = 5;
    Address server{0x7F000001, p.server.LocalPort()};
    ASSERT_TRUE(raw.Send(server, r1.data(), r1.size()));
    char buf[2048];
    int n = -1;
    Address from;
    ASSERT_TRUE(PumpUntil(p.client, p.server, [&] {
        n = raw.Receive(buf, sizeof buf, from);
        return n >= 0;
    }));
    EXPECT_EQ(OfflineMessageId(std::string_view(buf, n)), kIdIncompatibleProtocolVersion);
}

}  // namespace
}  // namespace dkl::rak
