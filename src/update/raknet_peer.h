// The legacy update peer: connection handshake and datagram reliability
// layer (reliable, ordered and split messages; ACK/NAK and resends;
// time-outs), in the client and the server role. Single-threaded: the owner
// drives it with Poll and takes messages with Receive.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "update/raknet_socket.h"
#include "update/raknet_wire.h"

namespace dkl::rak {

// A message for the owner: its first byte is the identifier. Besides the
// peer's messages the peer itself delivers 16 (accepted), 17 (attempt
// failed), 18/20/23/25 (refusals), 19 (new incoming), 21 (closed by the
// other side), 22 (lost) and 30 (split progress: partCount, partTotal,
// partLength as little-endian 32-bit words, then the first part).
struct Packet {
    Address from;
    std::string data;
};

struct PeerOptions {
    int maxConnections = 1;
    // A connection ends when a sent message stays unacknowledged, or nothing
    // is heard, for this long.
    uint32_t timeoutMs = 10000;
    // Bound of what messages held for reassembly cost: split parts with
    // their bookkeeping, and messages waiting for an earlier one.
    size_t maxSplitBytes = 1u << 20;
    // Parts between two progress messages of a split message.
    uint32_t progressEvery = 64;
    // Reliable messages in flight per connection.
    size_t window = 1024;
};

class Peer {
  public:
    explicit Peer(PeerOptions options = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Start(uint16_t port, bool loopbackOnly, std::string& error);
    uint16_t LocalPort() const { return socket_.LocalPort(); }
    // Starts the handshake with host:port; false when the host does not
    // resolve or the peer is not started.
    bool Connect(const std::string& host, uint16_t port, int attempts, uint32_t intervalMs);
    // Socket I/O and timers; waits up to waitMs for the first datagram.
    void Poll(int waitMs);
    bool Receive(Packet& out);
    // Queues a message to a connected (or connecting) peer.
    bool Send(const Address& to, std::string_view data, uint8_t reliability, uint8_t channel);
    // Bytes queued or unacknowledged towards a peer.
    size_t Backlog(const Address& to) const;
    // What the messages held for reassembly from a peer cost (split parts
    // and messages waiting for an earlier one), as charged against the bound.
    size_t HeldCost(const Address& from) const;
    void SetMaxSplitBytes(size_t bytes) { options_.maxSplitBytes = bytes; }
    // Ends a connection; with notify, tells the other side first (best effort).
    void Close(const Address& to, bool notify);
    // Tells every connected peer that we leave, waits up to blockMs for the
    // notices to be acknowledged, closes the socket.
    void Shutdown(uint32_t blockMs);
    // Why the last connection was dropped by this side (protocol faults).
    const std::string& LastError() const { return lastError_; }
    // Datagram counters (figures for benchmarks and tests).
    uint64_t DatagramsSent() const { return datagramsSent_; }
    uint64_t Resends() const { return resends_; }

    struct Conn;

  private:
    struct Request;

    void HandleDatagram(const Address& from, std::string_view data);
    void HandleOffline(const Address& from, int id, std::string_view data);
    void HandleConnected(Conn& c, std::string_view data);
    void HandleMessage(Conn& c, const MessageHeader& h, std::string payload);
    void Deliver(Conn& c, std::string payload);
    void OnWholeMessage(Conn& c, const MessageHeader& h, std::string payload);
    void Flush(Conn& c);
    bool Timers(Conn& c);
    // addr by value: it may be the dropped connection's own field.
    void Drop(Address addr, uint8_t reportId, const std::string& why);
    void Push(const Address& from, std::string data);
    void QueueMessage(Conn& c, std::string_view data, uint8_t reliability, uint8_t channel);
    void SendRaw(const Address& to, const std::string& data);

    PeerOptions options_;
    UdpSocket socket_;
    uint64_t guid_;
    Address own_;
    std::map<Address, std::unique_ptr<Conn>> conns_;
    std::map<Address, std::unique_ptr<Request>> requests_;
    std::deque<Packet> inbox_;
    std::string lastError_;
    uint64_t datagramsSent_ = 0;
    uint64_t resends_ = 0;
};

}  // namespace dkl::rak
