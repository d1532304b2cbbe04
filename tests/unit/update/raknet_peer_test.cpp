// The legacy peer's reliability layer between two real UDP sockets on
// loopback: handshake, ordered delivery of small and split messages, the
// reassembly bound, and a full server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "update/raknet_bitstream.h"
#include "update/raknet_peer.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of the heap in use (its header is not shipped
// with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define DKL_HEAP_IN_USE 1
#elif defined(__GLIBC__)
#include <malloc.h>
#define DKL_HEAP_IN_USE 1
#endif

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

#ifdef DKL_HEAP_IN_USE
// Bytes the heap has handed out and not taken back.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}
#endif

// A hand-driven client: the offline handshake by hand, then data datagrams
// of chosen messages, each sent once its predecessor was acknowledged.
class RawClient {
  public:
    explicit RawClient(Peer& server) : server_(server), to_{0x7F000001, server.LocalPort()} {
        std::string err;
        EXPECT_TRUE(socket_.Open(0, true, err)) << err;
        std::string r1 = OpenRequest1(576);
        socket_.Send(to_, r1.data(), r1.size());
        EXPECT_EQ(AwaitOffline(), kIdOpenConnectionReply1);
        std::string r2 = OpenRequest2(to_, 576, 0x1122334455667788ull);
        socket_.Send(to_, r2.data(), r2.size());
        EXPECT_EQ(AwaitOffline(), kIdOpenConnectionReply2);
    }
    Address Own() const { return Address{0x7F000001, socket_.LocalPort()}; }

    // Sends the messages in one datagram and waits for its acknowledgement,
    // or for the server to report the connection gone (then false).
    bool Send(const std::vector<std::pair<MessageHeader, std::string>>& messages) {
        BitWriter w;
        DatagramHeader h;
        h.number = datagram_++;
        WriteDatagramHeader(w, h);
        for (const auto& [mh, payload] : messages) WriteMessage(w, mh, payload);
        std::string bytes = w.Bytes();
        socket_.Send(to_, bytes.data(), bytes.size());
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            server_.Poll(1);
            Packet p;
            while (server_.Receive(p))
                if (p.from == Own() && static_cast<uint8_t>(p.data[0]) == kIdConnectionLost)
                    return false;
            char buf[2048];
            Address from;
            int n;
            while ((n = socket_.Receive(buf, sizeof buf, from)) >= 0) {
                BitReader r(std::string_view(buf, static_cast<size_t>(n)));
                DatagramHeader ack;
                Ranges ranges;
                if (ReadDatagramHeader(r, ack) && ack.isAck && ReadRanges(r, ranges))
                    for (auto [lo, hi] : ranges)
                        if (lo <= h.number && h.number <= hi) return true;
            }
        }
        ADD_FAILURE() << "no acknowledgement of datagram " << h.number;
        return false;
    }

    uint32_t nextMessage = 0;

  private:
    int AwaitOffline() {
        char buf[2048];
        Address from;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            server_.Poll(1);
            int n = socket_.Receive(buf, sizeof buf, from);
            if (n >= 0) return OfflineMessageId(std::string_view(buf, static_cast<size_t>(n)));
        }
        return -1;
    }

    Peer& server_;
    UdpSocket socket_;
    Address to_;
    uint32_t datagram_ = 0;
};

// Parts of one byte each, 24 to a datagram, of a split message of count
// parts; false once the server dropped the connection.
bool SendOneByteParts(RawClient& raw, uint32_t count, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to;) {
        std::vector<std::pair<MessageHeader, std::string>> batch;
        for (; i < to && batch.size() < 24; ++i) {
            MessageHeader h;
            h.reliability = kReliable;
            h.messageNumber = raw.nextMessage++;
            h.splitCount = count;
            h.splitId = 5;
            h.splitIndex = i;
            batch.emplace_back(h, "x");
        }
        if (!raw.Send(batch)) return false;
    }
    return true;
}

TEST(RaknetPeer, OneBytePartsAreChargedWhatTheyCost) {
    PeerOptions options;
    options.maxSplitBytes = 2u << 20;
    Peer server(options);
    std::string err;
    ASSERT_TRUE(server.Start(0, true, err)) << err;
    RawClient raw(server);
    // Well under the bound: what is charged covers what the heap holds.
#ifdef DKL_HEAP_IN_USE
    size_t before = HeapInUse();
#endif
    ASSERT_TRUE(SendOneByteParts(raw, 1000000, 0, 40000));
    size_t charged = server.HeldCost(raw.Own());
    EXPECT_GE(charged, 40000u * 13);  // the byte and its record at least
    EXPECT_LE(charged, options.maxSplitBytes);
#ifdef DKL_HEAP_IN_USE
    size_t held = HeapInUse() - before;
    EXPECT_LE(held, charged + (64u << 10)) << "charged " << charged;
#endif
    // Past the bound the connection ends, long before the 2 MiB of payload
    // the parts would count alone; nothing is held for it afterwards.
    EXPECT_FALSE(SendOneByteParts(raw, 1000000, 40000, 400000));
    EXPECT_EQ(server.LastError(), "split message beyond the bound");
    EXPECT_EQ(server.HeldCost(raw.Own()), 0u);
}

TEST(RaknetPeer, AMessageRepeatedUnderOneOrderingIndexIsChargedOnce) {
    PeerOptions options;
    options.maxSplitBytes = 64 * 1024;
    Peer server(options);
    std::string err;
    ASSERT_TRUE(server.Start(0, true, err)) << err;
    RawClient raw(server);
    // Ordering index 1 sent again and again (new message numbers) while 0
    // is missing: held once, not once per repeat.
    std::string waiting = std::string(1, static_cast<char>(200)) + std::string(1000, 'w');
    size_t once = 0;
    for (int i = 0; i < 200; ++i) {
        MessageHeader h;
        h.reliability = kReliableOrdered;
        h.messageNumber = raw.nextMessage++;
        h.orderingIndex = 1;
        ASSERT_TRUE(raw.Send({{h, waiting}})) << "dropped at repeat " << i;
        if (i == 0) once = server.HeldCost(raw.Own());
        ASSERT_EQ(server.HeldCost(raw.Own()), once) << i;
    }
    EXPECT_GT(once, waiting.size());
    // Index 0 lets both go; nothing stays charged.
    MessageHeader h;
    h.reliability = kReliableOrdered;
    h.messageNumber = raw.nextMessage++;
    h.orderingIndex = 0;
    ASSERT_TRUE(raw.Send({{h, ConnectionRequest(0x1122334455667788ull, 1)}}));
    EXPECT_EQ(server.HeldCost(raw.Own()), 0u);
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
