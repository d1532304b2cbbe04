// The connecting peer of the legacy transfer, as the update server's
// datagrams reach it: a server on loopback answers the peer's connection
// attempt, then sends the input's datagrams (parts split at "|DG|"). With
// the first byte odd they arrive before the handshake, as offline answers.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "update/raknet_bitstream.h"
#include "update/raknet_peer.h"
#include "update/raknet_socket.h"
#include "update/raknet_wire.h"

using namespace dkl;
using namespace dkl::rak;

namespace {

constexpr std::string_view kSep = "|DG|";
// The same guid goes into the seeds and the live handshake replies.
constexpr uint64_t kServerGuid = 0x1122334455667788ull;

// Takes one datagram within ms; false when none came.
bool Take(UdpSocket& s, std::string& data, Address& from, int ms) {
    // A time-out or a failed Receive (n < 0) both yield false. Callers abort when an expected
    // request does not come.
    if (!s.WaitReadable(ms)) return false;
    char buf[2048];
    int n = s.Receive(buf, sizeof buf, from);
    if (n < 0) return false;
    data.assign(buf, static_cast<size_t>(n));
    return true;
}

// Gives the peer four non-blocking passes and throws away whatever it delivers. Only its handling
// of the datagrams is exercised.
void Drain(Peer& peer) {
    Packet p;
    for (int i = 0; i < 4; ++i) {
        peer.Poll(0);
        while (peer.Receive(p)) {
        }
    }
}

// Builds one datagram numbered number, carrying a single message with the given reliability and
// message number. It is used only for seeds.
std::string Datagram(uint32_t number, uint8_t reliability, uint32_t messageNumber,
                     const std::string& payload) {
    BitWriter w;
    DatagramHeader d;
    d.number = number;
    WriteDatagramHeader(w, d);
    MessageHeader h;
    h.reliability = reliability;
    h.messageNumber = messageNumber;
    WriteMessage(w, h, payload);
    return w.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Address a{0x7F000001u, 40000};
    std::string accepted = Datagram(0, kReliableOrdered, 0, ConnectionRequestAccepted(a, 0, a, 1, 2));
    TransferHeader th{0, true, 1, 5};
    TransferFile tf;
    tf.name = "a.txt";
    tf.length = 5;
    std::string file = FileListFileHead(tf) + "hello";
    BitWriter ack;
    DatagramHeader ah;
    ah.isAck = true;
    WriteDatagramHeader(ack, ah);
    WriteRanges(ack, {{0, 0}});
    // Each seed starts with the flag byte: \0 runs the handshake first, \x01 sends the parts as
    // offline answers. In "transfer", datagrams are numbered 0, 1, 2, and the final ack covers
    // range {0, 0}.
    fuzz::WriteSeedsIfAsked({
        {"accepted", std::string(1, '\0') + accepted},
        {"transfer", std::string("\x00", 1) + accepted + std::string(kSep) +
                         Datagram(1, kReliableOrdered, 1, FileListHeader(th)) + std::string(kSep) +
                         Datagram(2, kReliableOrdered, 2, file) + std::string(kSep) + ack.Bytes()},
        {"offline", std::string("\x01", 1) + OpenReply1(kServerGuid, 1492) + std::string(kSep) +
                        OfflineRefusal(kIdNoFreeIncomingConnections, kServerGuid)},
        {"ping", std::string("\x00", 1) + accepted + std::string(kSep) +
                     Datagram(1, kUnreliable, 0, ConnectedPing(1234))},
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no flag byte to read.
    if (size < 1) return 0;
    const bool offline = data[0] & 1;
    auto parts = fuzz::Split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                             kSep, 64);

    std::string error;
    UdpSocket server;
    if (!server.Open(0, true, error)) std::abort();
    PeerOptions options;
    options.maxSplitBytes = 1 << 16;
    Peer peer(options);
    if (!peer.Start(0, true, error)) std::abort();
    if (!peer.Connect("127.0.0.1", server.LocalPort(), 3, 1000)) std::abort();
    // Poll(0) lets the peer send its first connection request. Take waits up to 5 s for it and
    // records the peer's address in client, where every later datagram goes.
    peer.Poll(0);
    std::string got;
    Address client;
    if (!Take(server, got, client, 5000)) std::abort();  // the first request

    // Drain after each part lets the peer react to one datagram before the next arrives.
    auto sendParts = [&] {
        for (auto part : parts) {
            server.Send(client, part.data(), part.size());
            Drain(peer);
        }
    };
    // Offline mode sends the parts with no reply to the first request, so they reach a peer still
    // mid-connect. No handshake follows.
    if (offline) {
        sendParts();
        return 0;
    }
    // Handshake: reply 1, a Poll of up to 1000 ms for the peer to answer it, then reply 2 carrying
    // the client's address. Only after Drain do the fuzzed datagrams reach a connected peer.
    std::string reply = OpenReply1(kServerGuid, 1492);
    server.Send(client, reply.data(), reply.size());
    peer.Poll(1000);
    if (!Take(server, got, client, 5000)) std::abort();  // the second request
    reply = OpenReply2(kServerGuid, client, 1492);
    server.Send(client, reply.data(), reply.size());
    Drain(peer);
    sendParts();
    return 0;
}
