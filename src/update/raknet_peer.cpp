/*
 * A UDP peer that speaks a RakNet-style reliability layer over the bit stream. Poll drives
 * everything in a fixed order: it sends scheduled connection requests, reads waiting datagrams,
 * runs each connection's timers and then flushes its output. Offline handshake datagrams create
 * Conn entries. Connected datagrams carry either acknowledgement ranges or messages, and messages
 * pass through duplicate filtering, split reassembly and ordering before Deliver. Deliver answers
 * connection-level messages itself and pushes the rest into inbox_, which Receive drains. Sending
 * goes through QueueMessage into a per-connection queue; Flush packs acks, resends and new
 * messages into datagrams and tracks them by datagram and message number.
 */
#include "update/raknet_peer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "util/tick.h"

namespace dkl::rak {
namespace {

// Datagram, message and ordering numbers live in a 24-bit space and wrap at 2^24; kHalf24 divides
// that circle into ahead and behind.
constexpr uint32_t kMask24 = 0xFFFFFF;
constexpr uint32_t kHalf24 = 0x800000;
// Datagram header (flags and number) plus what the reference reserves for
// its link figures, and the largest message header.
constexpr int kDatagramHeaderReserve = 9;
constexpr int kMaxMessageHeader = 23;
constexpr uint32_t kPingEveryMs = 5000;
constexpr uint32_t kMinRtoMs = 100;
constexpr uint32_t kMaxRtoMs = 2000;
// Gaps and look-ahead beyond these are garbage, not loss.
constexpr uint32_t kMaxNakGap = 4096;
constexpr uint32_t kMaxAhead = 1u << 20;
constexpr size_t kMaxSplitsPerConn = 64;

// Forward distance modulo 2^24: from 0xFFFFFE to 1 gives 3, while from 1 to 0xFFFFFE gives
// 0xFFFFFD, which callers treat as behind because it is at least kHalf24.
uint32_t Dist24(uint32_t from, uint32_t to) {
    return (to - from) & kMask24;
}

// Millisecond timestamps carried inside handshake and ping messages; timers use the 32-bit
// TickCount instead.
uint64_t NowMs64() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A queued or unacknowledged message. firstSent and sentOnce are set when Flush first gives it a
// message number, and Timers uses them to give up on the connection.
struct OutMsg {
    MessageHeader h;
    std::string payload;
    uint32_t firstSent = 0;
    bool sentOnce = false;
};

// Held messages are charged what they cost, not only their payload: a
// server sending one-byte parts must not hold a hundred times the bound.
// Parts of a split message share one buffer in arrival order with a small
// record each; a message waiting for an earlier one costs its tree node.
constexpr size_t kSplitFixedCost = 256;  // the split, its tree node and heap headers
constexpr size_t kHeldNodeCost = 96;     // tree node with key and string, heap header
// A cap on the number of held out-of-order messages per connection, applied on top of the byte
// bound.
constexpr size_t kMaxHeldMessages = 65536;

// Reassembly state for one split id. Parts are appended to data in arrival order and sorted by
// index only once every part is in.
struct Split {
    struct Part {
        uint32_t index;
        uint32_t offset;
        uint32_t length;
    };
    MessageHeader first;
    uint32_t count = 0;
    std::vector<char> data;   // the parts as they arrived (reserve is exact)
    std::vector<Part> parts;  // where each of them lies in data
    std::vector<bool> have;   // by part index
    int64_t firstAt = -1;     // entry of part 0 in parts
    // Parts received since the last progress note was pushed.
    uint32_t sinceProgress = 0;
    size_t cost = 0;  // charged to the connection
    // For example, with no data or parts yet and have.capacity() at 128 bits, the cost is 256 + 0
    // + 0 + 16 = 272.
    size_t Cost() const {
        return kSplitFixedCost + data.capacity() + parts.capacity() * sizeof(Part) +
               (have.capacity() + 7) / 8;
    }
};

// Grows a buffer to hold need elements, doubling while that stays within
// room more elements, so that what is charged is what is held.
template <class V>
void GrowWithin(V& v, size_t need, size_t room) {
    // For example, with capacity 100, need 101 and room 50, this reserves max(101, min(200, 151))
    // = 151, so doubling never pushes the charged capacity past the bound.
    if (need <= v.capacity()) return;
    v.reserve(std::max(need, std::min(v.capacity() * 2, need + room)));
}

// Capacities up to 15 are charged only the node cost, as if the text sits inside the string
// object. A capacity of 100 costs 96 + 116 = 212.
size_t MessageCost(const std::string& payload) {
    return kHeldNodeCost + (payload.capacity() > 15 ? payload.capacity() + 16 : 0);
}

}  // namespace

// An outgoing connection attempt. made counts the first open requests sent so far, and next is the
// tick at which the following one is due.
struct Peer::Request {
    Address addr;
    int attempts = 0;
    int made = 0;
    uint32_t interval = 500;
    uint32_t next = 0;
};

// The server side moves kUnverified → kHandlingRequest → kConnected; the client side moves
// kRequested → kConnected. closing marks a connection that is to be erased once its output drains.
struct Peer::Conn {
    enum State { kUnverified, kRequested, kHandlingRequest, kConnected };
    Address addr;
    uint64_t guid = 0;
    uint16_t mtu = 576;
    State state = kUnverified;
    bool closing = false;
    uint32_t lastHeard = 0;
    uint32_t lastPing = 0;

    // Sending.
    uint32_t nextDatagram = 0;
    uint32_t nextMessage = 0;
    uint16_t nextSplitId = 0;
    // Per-channel outgoing counters for 32 channels; every channel argument is masked with & 31
    // before indexing.
    uint32_t orderOut[32] = {};
    uint32_t seqOut[32] = {};
    std::deque<OutMsg> queue;     // new messages
    std::deque<uint32_t> resend;  // message numbers to send again
    // Keyed by message number. resend may name numbers acknowledged since, and Flush skips those.
    std::unordered_map<uint32_t, OutMsg> unacked;
    struct Sent {
        uint32_t time;
        bool fresh;  // no resent message inside: good for round-trip figures
        std::vector<uint32_t> messages;
    };
    // Maps each sent datagram to the reliable messages it carried. Entries leave on ack, on NAK or
    // once the retransmission time-out passes.
    std::map<uint32_t, Sent> inFlight;  // by datagram number
    // Payload bytes of queued and unacknowledged messages, reduced on ack or once an unreliable
    // message is written; Backlog reports it.
    size_t queuedBytes = 0;
    uint32_t srtt = 0;
    // Starts at 300 ms; after the first fresh ack it becomes 2·srtt + 50, clamped to the range
    // 100–2000.
    uint32_t rto = 300;

    // Receiving.
    uint32_t expectDatagram = 0;
    std::vector<uint32_t> acks, naks;
    // recvBase is the lowest reliable message number not yet received, and recvWindow[d] flags
    // whether recvBase + d has arrived.
    uint32_t recvBase = 0;
    std::deque<bool> recvWindow;  // received flags from recvBase on
    uint32_t orderIn[32] = {};
    // Per channel, ordered messages that are ahead of orderIn, keyed by ordering index until their
    // turn comes.
    std::map<uint32_t, std::string> held[32];
    size_t heldCount = 0;
    size_t heldBytes = 0;  // cost of held, as MessageCost charges it
    std::map<uint16_t, Split> splits;
    size_t splitBytes = 0;  // cost of splits, as Split::Cost charges it
};

// The peer's guid is random for each instance and goes into every handshake reply.
Peer::Peer(PeerOptions options) : options_(options), guid_(RandomGuid()) {}

Peer::~Peer() {
    socket_.Close();
}

bool Peer::Start(uint16_t port, bool loopbackOnly, std::string& error) {
    if (!socket_.Open(port, loopbackOnly, error)) return false;
    own_ = Address{loopbackOnly ? 0x7F000001u : 0u, socket_.LocalPort()};
    return true;
}

bool Peer::Connect(const std::string& host, uint16_t port, int attempts, uint32_t intervalMs) {
    uint32_t ip;
    // A second call for the same address replaces the earlier request. next = now makes the first
    // request go out on the next Poll.
    if (!socket_.IsOpen() || attempts <= 0 || !ResolveIpv4(host, ip)) return false;
    auto r = std::make_unique<Request>();
    r->addr = Address{ip, port};
    r->attempts = attempts;
    r->interval = intervalMs;
    r->next = TickCount();
    requests_[r->addr] = std::move(r);
    return true;
}

// inbox_ carries both network messages and locally made one-byte notices, such as attempt failed
// or connection lost, to the owner.
void Peer::Push(const Address& from, std::string data) {
    inbox_.push_back(Packet{from, std::move(data)});
}

bool Peer::Receive(Packet& out) {
    if (inbox_.empty()) return false;
    out = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
}

void Peer::SendRaw(const Address& to, const std::string& data) {
    socket_.Send(to, data.data(), data.size());
    ++datagramsSent_;
}

// The order matters: timers run after reading so that lastHeard is fresh, and Flush runs after
// timers so that the resends they queued leave in this call.
void Peer::Poll(int waitMs) {
    if (!socket_.IsOpen()) return;
    uint32_t now = TickCount();
    // Connection requests on their schedule.
    for (auto it = requests_.begin(); it != requests_.end();) {
        Request& r = *it->second;
        // The signed difference keeps the schedule correct across tick wraparound.
        if (static_cast<int32_t>(now - r.next) < 0) {
            ++it;
            continue;
        }
        // The failure is reported one interval after the last attempt, giving that attempt time to
        // be answered.
        if (r.made >= r.attempts) {
            Push(r.addr, std::string(1, static_cast<char>(kIdConnectionAttemptFailed)));
            it = requests_.erase(it);
            continue;
        }
        // Smaller MTUs after each third of the attempts failed.
        int step = std::max(1, r.attempts / 3);
        int idx = std::min(2, r.made / step);
        ++r.made;
        r.next = now + r.interval;
        SendRaw(r.addr, OpenRequest1(kMtuSizes[idx]));
        ++it;
    }

    char buf[2048];
    if (socket_.WaitReadable(waitMs)) {
        // Take what has arrived, within a bound so that timers still run.
        for (int i = 0; i < 4096; ++i) {
            Address from;
            int n = socket_.Receive(buf, sizeof buf, from);
            if (n < 0) break;
            HandleDatagram(from, std::string_view(buf, static_cast<size_t>(n)));
        }
    }

    // Dead addresses are gathered first because Drop erases from conns_, which would invalidate
    // the loop's iterators.
    std::vector<Address> dead;
    for (auto& [addr, c] : conns_)
        if (!Timers(*c)) dead.push_back(addr);
    for (const Address& a : dead) {
        auto it = conns_.find(a);
        if (it == conns_.end()) continue;
        // A connection still in kRequested reports that the attempt failed rather than that it was
        // lost. A closing one vanishes without a notice, since its disconnection was already
        // reported or requested.
        bool wasConnecting = it->second->state == Conn::kRequested;
        if (it->second->closing) {
            conns_.erase(it);
            continue;
        }
        Drop(a, wasConnecting ? kIdConnectionAttemptFailed : kIdConnectionLost, "");
    }
    for (auto& [addr, c] : conns_) Flush(*c);
    // A closing connection is erased once nothing is queued or unacknowledged, meaning its last
    // reliable message, such as the disconnection notice, was acknowledged.
    for (auto it = conns_.begin(); it != conns_.end();)
        it = it->second->closing && it->second->unacked.empty() && it->second->queue.empty()
                 ? conns_.erase(it)
                 : std::next(it);
}

// A reportId of 0 drops the connection without telling the owner; a non-empty why is kept in
// lastError_.
void Peer::Drop(Address addr, uint8_t reportId, const std::string& why) {
    if (!why.empty()) lastError_ = why;
    conns_.erase(addr);
    if (reportId) Push(addr, std::string(1, static_cast<char>(reportId)));
}

void Peer::HandleDatagram(const Address& from, std::string_view data) {
    if (data.empty()) return;
    // A negative result means the datagram is not an offline message and belongs to a connection.
    int offline = OfflineMessageId(data);
    if (offline >= 0) {
        HandleOffline(from, offline, data);
        return;
    }
    auto it = conns_.find(from);
    if (it == conns_.end()) return;
    HandleConnected(*it->second, data);
}

void Peer::HandleOffline(const Address& from, int id, std::string_view data) {
    BitReader r(data);
    // Skips the id byte and the 128 bits after it, so r stands at the fields of each handshake
    // message.
    r.Skip(8 + 128);
    switch (id) {
        case kIdOpenConnectionRequest1: {
            // Byte 17 holds the protocol version; shorter datagrams are ignored, and a mismatch is
            // answered with a refusal.
            if (data.size() <= 17) return;
            if (static_cast<uint8_t>(data[17]) != kProtocolVersion) {
                SendRaw(from, IncompatibleProtocol(guid_));
                return;
            }
            // The offered MTU is the size of the padded request plus the UDP header, capped at
            // kMaxMtu, so the size that actually got through decides it.
            size_t mtu = std::min<size_t>(data.size() + kUdpHeaderSize, kMaxMtu);
            SendRaw(from, OpenReply1(guid_, static_cast<uint16_t>(mtu)));
            return;
        }
        case kIdOpenConnectionReply1: {
            auto rq = requests_.find(from);
            if (rq == requests_.end()) return;
            uint64_t guid;
            uint8_t security;
            uint16_t mtu;
            if (!r.ReadU64(guid) || !r.ReadU8(security)) return;
            // A nonzero security flag is followed by 32 bits that are skipped.
            if (security && !r.Skip(32)) return;
            if (!r.ReadU16(mtu)) return;
            // The request stays in requests_, so Poll keeps resending request 1 on schedule until
            // reply 2 arrives.
            SendRaw(from, OpenRequest2(from, mtu, guid_));
            return;
        }
        case kIdOpenConnectionRequest2: {
            Address binding;
            uint16_t mtu;
            uint64_t guid;
            if (!ReadAddress(r, binding) || !r.ReadU16(mtu) || !r.ReadU64(guid)) return;
            // The client's MTU is clamped to the range 400–kMaxMtu.
            mtu = static_cast<uint16_t>(std::clamp<int>(mtu, 400, kMaxMtu));
            auto it = conns_.find(from);
            if (it != conns_.end()) {
                // The same guid in the unverified state means our reply 2 was lost, so it is sent
                // again. Any other existing entry for the address is refused.
                if (it->second->guid == guid && it->second->state == Conn::kUnverified)
                    SendRaw(from, OpenReply2(guid_, from, it->second->mtu));  // reply was lost
                else
                    SendRaw(from, OfflineRefusal(kIdAlreadyConnected, guid_));
                return;
            }
            // The limit counts every entry, including unverified and closing ones.
            if (static_cast<int>(conns_.size()) >= options_.maxConnections) {
                SendRaw(from, OfflineRefusal(kIdNoFreeIncomingConnections, guid_));
                return;
            }
            auto c = std::make_unique<Conn>();
            c->addr = from;
            c->guid = guid;
            c->mtu = mtu;
            c->lastHeard = TickCount();
            conns_[from] = std::move(c);
            SendRaw(from, OpenReply2(guid_, from, mtu));
            return;
        }
        case kIdOpenConnectionReply2: {
            auto rq = requests_.find(from);
            if (rq == requests_.end()) return;
            uint64_t guid;
            Address me;
            uint16_t mtu;
            if (!r.ReadU64(guid) || !ReadAddress(r, me) || !r.ReadU16(mtu)) return;
            // Erasing the request stops Poll's retries. The new connection waits in kRequested for
            // the acceptance of the ConnectionRequest queued below.
            requests_.erase(rq);
            auto c = std::make_unique<Conn>();
            c->addr = from;
            c->guid = guid;
            c->mtu = static_cast<uint16_t>(std::clamp<int>(mtu, 400, kMaxMtu));
            c->state = Conn::kRequested;
            c->lastHeard = c->lastPing = TickCount();
            Conn& ref = *c;
            conns_[from] = std::move(c);
            QueueMessage(ref, ConnectionRequest(guid_, NowMs64()), kReliable, 0);
            return;
        }
        default:
            // Refusals of our connection attempt.
            if (requests_.erase(from)) Push(from, std::string(1, static_cast<char>(id)));
            return;
    }
}

void Peer::HandleConnected(Conn& c, std::string_view data) {
    BitReader r(data);
    DatagramHeader h;
    // lastHeard is refreshed only for datagrams whose header parses.
    if (!ReadDatagramHeader(r, h)) return;
    uint32_t now = TickCount();
    c.lastHeard = now;
    if (h.isAck || h.isNak) {
        Ranges ranges;
        if (!ReadRanges(r, ranges)) return;
        // Ranges spanning more than kMaxAhead are skipped. Each range is walked inclusively,
        // wrapping at 2^24.
        for (auto [lo, hi] : ranges) {
            if (Dist24(lo, hi) > kMaxAhead) continue;
            for (uint32_t n = lo;; n = (n + 1) & kMask24) {
                auto it = c.inFlight.find(n);
                if (it != c.inFlight.end()) {
                    if (h.isAck) {
                        // Round-trip time comes only from datagrams with no resent message, whose
                        // send time is unambiguous. With srtt 100 and rtt 180, srtt becomes (700 +
                        // 180) / 8 = 110 and rto becomes 270.
                        if (it->second.fresh) {
                            uint32_t rtt = now - it->second.time;
                            c.srtt = c.srtt ? (c.srtt * 7 + rtt) / 8 : rtt;
                            c.rto = std::clamp(c.srtt * 2 + 50, kMinRtoMs, kMaxRtoMs);
                        }
                        for (uint32_t m : it->second.messages) {
                            auto u = c.unacked.find(m);
                            if (u != c.unacked.end()) {
                                c.queuedBytes -= std::min(c.queuedBytes, u->second.payload.size());
                                c.unacked.erase(u);
                            }
                        }
                    } else {
                        // On a NAK, still-unacknowledged messages are queued to go again, and the
                        // datagram is forgotten so its time-out cannot resend them a second time.
                        for (uint32_t m : it->second.messages)
                            if (c.unacked.count(m)) c.resend.push_back(m);
                    }
                    c.inFlight.erase(it);
                }
                if (n == hi) break;
            }
        }
        return;
    }
    // A data datagram: acknowledge it, note the gap before it as lost.
    c.acks.push_back(h.number);
    // With expectDatagram 10 and number 13, datagrams 10, 11 and 12 are NAKed and expectDatagram
    // becomes 14. A datagram behind the expected number is acknowledged but moves nothing. A gap
    // over kMaxNakGap is not NAKed, yet the expected number still jumps.
    uint32_t ahead = Dist24(c.expectDatagram, h.number);
    if (ahead < kHalf24) {
        if (ahead <= kMaxNakGap)
            for (uint32_t n = c.expectDatagram; n != h.number; n = (n + 1) & kMask24)
                c.naks.push_back(n);
        c.expectDatagram = (h.number + 1) & kMask24;
    }
    Address addr = c.addr;
    // Fewer than 32 bits left cannot hold a message header and count as padding.
    while (r.Unread() >= 32) {
        MessageHeader mh;
        std::string payload;
        if (!ReadMessage(r, mh, payload)) break;
        HandleMessage(c, mh, std::move(payload));
        // HandleMessage may Drop the connection, which destroys c, so the address is looked up
        // again before c is touched.
        if (conns_.find(addr) == conns_.end()) return;  // dropped meanwhile
    }
}

void Peer::HandleMessage(Conn& c, const MessageHeader& h, std::string payload) {
    if (IsReliable(h.reliability)) {
        // With recvBase 5 and recvWindow [false, true], message 5 gives d = 0; both flags are then
        // popped and recvBase becomes 7. Each split part has its own message number and is
        // filtered here.
        uint32_t d = Dist24(c.recvBase, h.messageNumber);
        if (d >= kHalf24 || d > kMaxAhead) return;  // old duplicate or garbage
        if (c.recvWindow.size() <= d) c.recvWindow.resize(d + 1, false);
        if (c.recvWindow[d]) return;  // duplicate
        c.recvWindow[d] = true;
        while (!c.recvWindow.empty() && c.recvWindow.front()) {
            c.recvWindow.pop_front();
            c.recvBase = (c.recvBase + 1) & kMask24;
        }
    }
    if (h.splitCount == 0) {
        OnWholeMessage(c, h, std::move(payload));
        return;
    }
    // Reassembly, bounded in memory by what it costs.
    size_t bound = options_.maxSplitBytes;
    auto beyond = [&](size_t extra) { return c.splitBytes + c.heldBytes + extra > bound; };
    auto it = c.splits.find(h.splitId);
    if (it == c.splits.end()) {
        // A new split is refused when 64 are already open, when its part count exceeds the bound,
        // or when its fixed cost and bitmap would pass the bound; refusal drops the connection.
        if (c.splits.size() >= kMaxSplitsPerConn || uint64_t{h.splitCount} > bound ||
            beyond(kSplitFixedCost + (h.splitCount + size_t{7}) / 8)) {
            Drop(c.addr, kIdConnectionLost, "split message beyond the bound");
            return;
        }
        it = c.splits.emplace(h.splitId, Split{}).first;
        Split& s = it->second;
        s.first = h;
        s.count = h.splitCount;
        s.have.assign(h.splitCount, false);
        s.cost = s.Cost();
        c.splitBytes += s.cost;
    }
    Split& s = it->second;
    // A part with a different count, an out-of-range index or one already received is ignored.
    if (h.splitCount != s.count || h.splitIndex >= s.count || s.have[h.splitIndex]) return;
    size_t needData = s.data.size() + payload.size();
    size_t needParts = s.parts.size() + 1;
    // Offsets are stored as 32-bit values, so data must stay within UINT32_MAX. A Part record is
    // charged only when parts must grow.
    if (needData > UINT32_MAX ||
        beyond(payload.size() + (needParts > s.parts.capacity() ? sizeof(Split::Part) : 0))) {
        Drop(c.addr, kIdConnectionLost, "split message beyond the bound");
        return;
    }
    // What is left under the bound once this part is in, shared by the two
    // buffers' growth.
    size_t left = bound - c.splitBytes - c.heldBytes - payload.size();
    left -= std::min(left, sizeof(Split::Part));
    GrowWithin(s.data, needData, left / 2);
    GrowWithin(s.parts, needParts, left / 2 / sizeof(Split::Part));
    // Part 0 can arrive at any point, so its entry is remembered for the progress notes.
    if (h.splitIndex == 0) s.firstAt = static_cast<int64_t>(s.parts.size());
    s.parts.push_back(Split::Part{h.splitIndex, static_cast<uint32_t>(s.data.size()),
                                  static_cast<uint32_t>(payload.size())});
    s.data.insert(s.data.end(), payload.begin(), payload.end());
    s.have[h.splitIndex] = true;
    size_t cost = s.Cost();
    c.splitBytes += cost - s.cost;
    s.cost = cost;
    if (s.parts.size() < s.count) {
        // A progress note is the id byte, then the part count received, the total and this part's
        // size as little-endian 32-bit values, then the bytes of part 0. It is only sent once part
        // 0 is in.
        if (++s.sinceProgress >= options_.progressEvery && s.firstAt >= 0) {
            s.sinceProgress = 0;
            std::string note(1, static_cast<char>(kIdDownloadProgress));
            for (uint32_t v : {static_cast<uint32_t>(s.parts.size()), s.count,
                               static_cast<uint32_t>(payload.size())})
                for (int i = 0; i < 4; ++i) note.push_back(static_cast<char>(v >> (8 * i)));
            const Split::Part& p0 = s.parts[static_cast<size_t>(s.firstAt)];
            note.append(s.data.data() + p0.offset, p0.length);
            Push(c.addr, std::move(note));
        }
        return;
    }
    // parts.size() equals count only when every index is present, because duplicates were
    // rejected, so sorting by index restores the message.
    std::sort(s.parts.begin(), s.parts.end(),
              [](const Split::Part& a, const Split::Part& b) { return a.index < b.index; });
    std::string whole;
    whole.reserve(s.data.size());
    for (const auto& part : s.parts) whole.append(s.data.data() + part.offset, part.length);
    c.splitBytes -= s.cost;
    MessageHeader first = s.first;
    first.splitCount = 0;
    // The ordering fields come from the last part. QueueMessage gives all parts of one message the
    // same ones.
    first.orderingIndex = h.orderingIndex;
    first.orderingChannel = h.orderingChannel;
    c.splits.erase(it);
    OnWholeMessage(c, first, std::move(whole));
}

void Peer::OnWholeMessage(Conn& c, const MessageHeader& h, std::string payload) {
    uint8_t ch = h.orderingChannel & 31;
    if (h.reliability == kReliableOrdered) {
        // d = 0 delivers now, a d ahead holds the message, and one behind or too far ahead is
        // discarded.
        uint32_t d = Dist24(c.orderIn[ch], h.orderingIndex);
        if (d >= kHalf24 || d > kMaxAhead) return;
        if (d > 0) {
            // Messages waiting for an earlier one share the reassembly bound.
            // One sent again under the same index replaces the held one.
            auto [slot, fresh] = c.held[ch].try_emplace(h.orderingIndex);
            size_t before = fresh ? 0 : MessageCost(slot->second);
            size_t cost = MessageCost(payload);
            // Going past 65536 held messages or over the byte bound drops the connection.
            if ((fresh && c.heldCount >= kMaxHeldMessages) ||
                c.splitBytes + c.heldBytes - before + cost > options_.maxSplitBytes) {
                Drop(c.addr, kIdConnectionLost, "out-of-order messages beyond the bound");
                return;
            }
            c.heldBytes = c.heldBytes - before + cost;
            if (fresh) ++c.heldCount;
            slot->second = std::move(payload);
            return;
        }
        Address addr = c.addr;
        Deliver(c, std::move(payload));
        // After each delivery, orderIn advances and consecutive held messages are released.
        // Deliver may drop the connection, so it is looked up before each step.
        for (;;) {
            if (conns_.find(addr) == conns_.end()) return;
            c.orderIn[ch] = (c.orderIn[ch] + 1) & kMask24;
            auto next = c.held[ch].find(c.orderIn[ch]);
            if (next == c.held[ch].end()) break;
            std::string p = std::move(next->second);
            c.heldBytes -= MessageCost(p);
            --c.heldCount;
            c.held[ch].erase(next);
            Deliver(c, std::move(p));
        }
        return;
    }
    // Sequenced messages skip older ones: with orderIn 5, index 8 is delivered and orderIn becomes
    // 9, after which index 6 gives a distance of at least kHalf24 and is discarded.
    if (IsSequenced(h.reliability)) {
        uint32_t d = Dist24(c.orderIn[ch], h.orderingIndex);
        if (d >= kHalf24) return;  // older than one already delivered
        c.orderIn[ch] = (h.orderingIndex + 1) & kMask24;
    }
    Deliver(c, std::move(payload));
}

// Messages of the connection itself are answered here; the rest go to the
// owner.
void Peer::Deliver(Conn& c, std::string payload) {
    if (payload.empty()) return;
    uint8_t id = static_cast<uint8_t>(payload[0]);
    BitReader r(payload);
    r.Skip(8);
    // An unverified connection must open with a ConnectionRequest; anything else drops it without
    // a notice. A malformed request leaves the state unchanged.
    if (c.state == Conn::kUnverified) {
        if (id != kIdConnectionRequest) {
            Drop(c.addr, 0, "");
            return;
        }
        uint64_t guid, time;
        if (!r.ReadU64(guid) || !r.ReadU64(time)) return;
        c.state = Conn::kHandlingRequest;
        QueueMessage(c, ConnectionRequestAccepted(c.addr, 0, own_, time, NowMs64()),
                     kReliableOrdered, 0);
        return;
    }
    switch (id) {
        case kIdConnectionRequest:
            return;  // a repeat of the request: the acceptance is on its way
        case kIdConnectionRequestAccepted: {
            if (c.state != Conn::kRequested) return;
            Address me;
            uint16_t index;
            if (!ReadAddress(r, me) || !r.ReadU16(index)) return;
            c.state = Conn::kConnected;
            QueueMessage(c, NewIncomingConnection(c.addr, own_, 0, NowMs64()), kReliableOrdered, 0);
            Push(c.addr, std::move(payload));
            return;
        }
        case kIdNewIncomingConnection:
            if (c.state != Conn::kHandlingRequest) return;
            c.state = Conn::kConnected;
            Push(c.addr, std::move(payload));
            return;
        case kIdConnectedPing: {
            uint64_t t;
            if (r.ReadU64(t)) QueueMessage(c, ConnectedPong(t, NowMs64()), kUnreliable, 0);
            return;
        }
        case kIdConnectedPong:
            return;
        // The acknowledgement of this datagram is still sent, because acks are kept and flushed.
        // Poll erases the connection once nothing is queued or unacknowledged, which the cleared
        // lists already meet.
        case kIdDisconnectionNotification:
            // Acknowledge it before forgetting the connection.
            c.closing = true;
            c.queue.clear();
            c.resend.clear();
            c.unacked.clear();
            c.inFlight.clear();
            Push(c.addr, std::move(payload));
            return;
        default:
            // Application messages reach the owner only once the connection is connected.
            if (c.state == Conn::kConnected) Push(c.addr, std::move(payload));
            return;
    }
}

void Peer::QueueMessage(Conn& c, std::string_view data, uint8_t reliability, uint8_t channel) {
    channel &= 31;
    MessageHeader h;
    h.reliability = reliability;
    h.orderingChannel = channel;
    // Sequenced messages carry the channel's current ordering index without advancing it; only
    // ordered messages advance it.
    if (IsSequenced(reliability)) {
        h.sequencingIndex = c.seqOut[channel];
        c.seqOut[channel] = (c.seqOut[channel] + 1) & kMask24;
        h.orderingIndex = c.orderOut[channel];
    } else if (reliability == kReliableOrdered) {
        h.orderingIndex = c.orderOut[channel];
        c.orderOut[channel] = (c.orderOut[channel] + 1) & kMask24;
    }
    // room is the payload that fits in one message of a datagram. A payload of 2·room bytes makes
    // 2 parts, and one byte more makes 3.
    size_t room =
        static_cast<size_t>(c.mtu - kUdpHeaderSize - kDatagramHeaderReserve - kMaxMessageHeader);
    if (data.size() <= room) {
        c.queue.push_back(OutMsg{h, std::string(data), 0, false});
        c.queuedBytes += data.size();
        return;
    }
    // Split messages are always sent reliably, each part its own message.
    if (!IsReliable(h.reliability)) h.reliability = kReliable;
    h.splitCount = static_cast<uint32_t>((data.size() + room - 1) / room);
    // Split ids are 16 bits and wrap after 65536 split messages.
    h.splitId = c.nextSplitId++;
    for (uint32_t i = 0; i < h.splitCount; ++i) {
        MessageHeader part = h;
        part.splitIndex = i;
        c.queue.push_back(OutMsg{part, std::string(data.substr(i * room, room)), 0, false});
    }
    c.queuedBytes += data.size();
}

bool Peer::Send(const Address& to, std::string_view data, uint8_t reliability, uint8_t channel) {
    auto it = conns_.find(to);
    // Unknown, closing and empty sends are refused with false.
    if (it == conns_.end() || it->second->closing || data.empty()) return false;
    QueueMessage(*it->second, data, reliability, channel);
    return true;
}

size_t Peer::HeldCost(const Address& from) const {
    auto it = conns_.find(from);
    return it == conns_.end() ? 0 : it->second->splitBytes + it->second->heldBytes;
}

size_t Peer::Backlog(const Address& to) const {
    auto it = conns_.find(to);
    return it == conns_.end() ? 0 : it->second->queuedBytes;
}

// Resends after the time-out, keep-alive and the connection's own time-out.
// False when the connection is gone.
bool Peer::Timers(Conn& c) {
    uint32_t now = TickCount();
    // Unsigned subtraction keeps the interval correct across tick wraparound; silence longer than
    // timeoutMs ends the connection.
    if (now - c.lastHeard > options_.timeoutMs) return false;
    for (auto it = c.inFlight.begin(); it != c.inFlight.end();) {
        // Datagrams older than rto have their still-unacknowledged messages queued for resend and
        // are forgotten, so a late ack for them finds nothing.
        if (now - it->second.time < c.rto) {
            ++it;
            continue;
        }
        for (uint32_t m : it->second.messages)
            if (c.unacked.count(m)) c.resend.push_back(m);
        it = c.inFlight.erase(it);
    }
    // A reliable message unacknowledged for longer than timeoutMs since its first send also ends
    // the connection.
    for (const auto& [n, m] : c.unacked)
        if (m.sentOnce && now - m.firstSent > options_.timeoutMs) return false;
    // A reliable ping goes out every 5 s. Its acknowledgement keeps lastHeard fresh even when the
    // other side sends nothing else.
    if (!c.closing && c.state == Conn::kConnected && now - c.lastPing >= kPingEveryMs) {
        c.lastPing = now;
        QueueMessage(c, ConnectedPing(NowMs64()), kReliable, 0);
    }
    return true;
}

void Peer::Flush(Conn& c) {
    uint32_t now = TickCount();
    // limit is the datagram size without the UDP header.
    size_t limit = static_cast<size_t>(c.mtu - kUdpHeaderSize);
    // Acknowledgements first.
    for (bool nak : {false, true}) {
        std::vector<uint32_t>& list = nak ? c.naks : c.acks;
        if (list.empty()) continue;
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        Ranges all = ToRanges(list);
        list.clear();
        // Each datagram budgets 4 bytes of header and 7 per range.
        size_t perDatagram = (limit - 4) / 7;
        for (size_t i = 0; i < all.size(); i += perDatagram) {
            Ranges part(all.begin() + static_cast<long>(i),
                        all.begin() + static_cast<long>(std::min(all.size(), i + perDatagram)));
            BitWriter w;
            DatagramHeader h;
            h.isAck = !nak;
            h.isNak = nak;
            WriteDatagramHeader(w, h);
            WriteRanges(w, part);
            SendRaw(c.addr, w.Bytes());
        }
    }
    // Data: resends first, then new messages while the window has room.
    std::vector<uint32_t> carried;
    BitWriter w;
    bool fresh = true;
    // The datagram number is only claimed when finishDatagram sends, so an empty datagram consumes
    // no number.
    auto startDatagram = [&] {
        w = BitWriter();
        carried.clear();
        fresh = true;
        DatagramHeader h;
        h.number = c.nextDatagram;
        h.needsBAndAs = false;
        WriteDatagramHeader(w, h);
    };
    auto finishDatagram = [&] {
        // A datagram holding only its header is not sent.
        if (w.ByteCount() <= 4) return;
        SendRaw(c.addr, w.Bytes());
        // carried holds only reliable message numbers; the ack of this datagram clears them from
        // unacked.
        c.inFlight[c.nextDatagram] = Conn::Sent{now, fresh, carried};
        c.nextDatagram = (c.nextDatagram + 1) & kMask24;
    };
    startDatagram();
    auto add = [&](const OutMsg& m) {
        size_t size = static_cast<size_t>(MessageHeaderBytes(m.h)) + m.payload.size();
        // A message that does not fit starts a new datagram. QueueMessage sizes each message so
        // that one alone fits under limit.
        if (w.ByteCount() + size > limit) {
            finishDatagram();
            startDatagram();
        }
        WriteMessage(w, m.h, m.payload);
    };
    // Resends go before new messages, and a number already in the current datagram is not added
    // twice.
    while (!c.resend.empty()) {
        uint32_t n = c.resend.front();
        c.resend.pop_front();
        auto it = c.unacked.find(n);
        if (it == c.unacked.end()) continue;
        if (std::find(carried.begin(), carried.end(), n) != carried.end()) continue;
        add(it->second);
        carried.push_back(n);
        fresh = false;
        ++resends_;
    }
    // New messages go out only while unacked is below the window. Closing connections bypass the
    // window so that the disconnection notice leaves.
    while (!c.queue.empty() && (c.unacked.size() < options_.window || c.closing)) {
        OutMsg m = std::move(c.queue.front());
        c.queue.pop_front();
        if (IsReliable(m.h.reliability)) {
            // Message numbers are assigned at first send, so they follow send order rather than
            // queue order.
            m.h.messageNumber = c.nextMessage;
            c.nextMessage = (c.nextMessage + 1) & kMask24;
            m.firstSent = now;
            m.sentOnce = true;
            add(m);
            carried.push_back(m.h.messageNumber);
            c.unacked.emplace(m.h.messageNumber, std::move(m));
        } else {
            add(m);
            // Unreliable messages are forgotten once written and are never resent.
            c.queuedBytes -= std::min(c.queuedBytes, m.payload.size());
        }
    }
    finishDatagram();
}

void Peer::Close(const Address& to, bool notify) {
    auto it = conns_.find(to);
    if (it == conns_.end()) return;
    // Without notify the connection is forgotten at once, and neither the other side nor the owner
    // is told.
    if (!notify) {
        conns_.erase(it);
        return;
    }
    Conn& c = *it->second;
    // Unsent data is discarded, while unacknowledged messages stay, so the connection ends once
    // those and the notice are acknowledged.
    c.queue.clear();
    c.resend.clear();
    QueueMessage(c, std::string(1, static_cast<char>(kIdDisconnectionNotification)),
                 kReliableOrdered, 0);
    c.closing = true;
}

// Notifies every connection past the unverified state, polls for up to blockMs while their notices
// are acknowledged, then discards whatever remains and closes the socket.
void Peer::Shutdown(uint32_t blockMs) {
    if (!socket_.IsOpen()) return;
    std::vector<Address> all;
    for (auto& [a, c] : conns_)
        if (!c->closing && c->state != Conn::kUnverified) all.push_back(a);
    for (const Address& a : all) Close(a, true);
    uint32_t start = TickCount();
    while (!conns_.empty() && TickCount() - start < blockMs) Poll(5);
    conns_.clear();
    requests_.clear();
    socket_.Close();
}

}  // namespace dkl::rak
