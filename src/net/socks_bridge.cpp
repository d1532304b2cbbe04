// Loopback HTTP CONNECT server that opens each tunnel through a SOCKS5 proxy.
#include "net/socks_bridge.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include "net/loopback.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/tick.h"

namespace dkl {
namespace {

constexpr int kDefaultHeadMs = 15000;
constexpr int kDefaultHandshakeMs = 15000;
constexpr int kDefaultIdleMs = 60000;
constexpr size_t kRelayChunk = 8192;
// SOCKS5 sends the name length in a single byte.
constexpr size_t kMaxSocksHost = 255;

// Sent only after the SOCKS exchange succeeds; after it, the client's bytes are relayed unchanged.
constexpr std::string_view k200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
constexpr std::string_view k405 = "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n";
constexpr std::string_view k502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";

// Guards the three values below. ServeConnect copies the proxy under it, so each tunnel uses the
// proxy set when it started.
std::mutex g_bridgeMu;
std::string g_socksHost;
int g_socksPort = 0;
int g_bridgePort = 0;

// Atomic so the test setter can change them while serving threads read them.
std::atomic<int> g_headMs{kDefaultHeadMs};
std::atomic<int> g_handshakeMs{kDefaultHandshakeMs};
std::atomic<int> g_idleMs{kDefaultIdleMs};

// The time left of the whole set-up of one tunnel: a proxy that trickles
// its answers a byte at a time must not hold it longer than that.
class Deadline {
  public:
    explicit Deadline(int ms) : start_(TickCount()), ms_(ms) {}
    int Left() const {
        // Example: with ms_ 15000, 4000 ms passed leaves 11000; 16000 passed leaves 0.
        uint32_t passed = TicksSince(start_);
        return passed >= static_cast<uint32_t>(ms_) ? 0 : static_cast<int>(ms_ - passed);
    }

  private:
    uint32_t start_;
    int ms_;
};

// Reads n bytes before the deadline; why tells a time-out from a short read.
bool RecvExact(NativeSocket s, unsigned char* buf, size_t n, const Deadline& d, const char*& why) {
    size_t got = 0;
    while (got < n) {
        int left = d.Left();
        if (left <= 0) {
            why = "handshake timed out";
            return false;
        }
        int r = WaitReadable(s, left);
        if (r < 0) return false;
        // A wait that timed out loops back to the deadline check, which then reports the time-out.
        if (r == 0) continue;
        long k = RecvSome(s, reinterpret_cast<char*>(buf) + got, n - got);
        // A closed peer (0) or an error keeps the reason the caller set before the call.
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// RFC 1928 exchange without authentication; the target always goes as a
// name (address type 3) so that the proxy resolves it. why gets a short
// technical reason on failure.
bool SocksConnect(NativeSocket proxy, const std::string& host, int port, const Deadline& d,
                  const char*& why) {
    // Version 5, one method offered, method 0 (no authentication).
    static const char kGreeting[] = {5, 1, 0};
    if (!SendAll(proxy, std::string_view(kGreeting, sizeof kGreeting))) {
        why = "greeting not sent";
        return false;
    }
    unsigned char answer[2];
    why = "no greeting answer";
    if (!RecvExact(proxy, answer, 2, d, why)) return false;
    if (answer[0] != 5 || answer[1] != 0) {
        // Method 2 is username and password, which this exchange does not offer.
        why = answer[0] == 5 && answer[1] == 2 ? "proxy wants authentication"
                                               : "proxy refused the greeting";
        return false;
    }
    if (host.size() > kMaxSocksHost) {
        why = "host name too long";
        return false;
    }
    // Version 5, command 1 (CONNECT), reserved 0, address type 3, then the name length. The port
    // follows in network order; 443 goes as 0x01 0xBB.
    std::string req = {5, 1, 0, 3, static_cast<char>(host.size())};
    req += host;
    req += static_cast<char>((port >> 8) & 0xff);
    req += static_cast<char>(port & 0xff);
    if (!SendAll(proxy, req)) {
        why = "request not sent";
        return false;
    }
    unsigned char head[4];
    why = "no reply";
    if (!RecvExact(proxy, head, 4, d, why)) return false;
    // A non-zero reply code means the proxy did not connect.
    if (head[1] != 0) {
        why = "proxy refused the connection";
        return false;
    }
    size_t rest = 0;
    // The bound address is read and discarded: IPv4 is 4 bytes, IPv6 is 16 bytes, and a name is
    // its length; each is followed by a 2-byte port.
    switch (head[3]) {
        case 1:
            rest = 4 + 2;
            break;
        case 4:
            rest = 16 + 2;
            break;
        case 3: {
            unsigned char len = 0;
            why = "reply cut short";
            if (!RecvExact(proxy, &len, 1, d, why)) return false;
            rest = size_t{len} + 2;
            break;
        }
        default:
            why = "unknown address type in reply";
            return false;
    }
    // The largest rest is 255 + 2 bytes, so this buffer holds it.
    unsigned char bound[258];
    why = "reply cut short";
    return RecvExact(proxy, bound, rest, d, why);
}

// Makes one read of at most 8192 bytes and one send. A partial send counts as failure and ends the
// relay.
bool Pump(NativeSocket from, NativeSocket to, char* buf) {
    long n = RecvSome(from, buf, kRelayChunk);
    if (n <= 0) return false;
    return SendSome(to, buf, static_cast<size_t>(n)) == n;
}

// Two-way copy until either side closes, fails or both stay idle for idleMs.
void Relay(NativeSocket a, NativeSocket b, int idleMs) {
    // A peer that stops reading must not block a send for longer than an
    // idle tunnel may live.
    SetSockTimeouts(a, 0, idleMs);
    SetSockTimeouts(b, 0, idleMs);
    char buf[kRelayChunk];
    for (;;) {
        bool ra = false, rb = false;
        // Both sides idle for idleMs, or a select error, ends the tunnel.
        if (WaitEitherReadable(a, b, idleMs, ra, rb) <= 0) break;
        // Both sides can be ready in one round; a is served first.
        if (ra && !Pump(a, b, buf)) break;
        if (rb && !Pump(b, a, buf)) break;
    }
    CloseSock(a);
    CloseSock(b);
}

// Best effort: a failed send of the answer is ignored.
void Refuse(NativeSocket client, std::string_view answer) {
    SendAll(client, answer);
    CloseSock(client);
}

void ServeConnect(NativeSocket client) {
    // Read once, so the connect, the socket timeouts and the deadline of one tunnel share a single
    // value.
    const int handshakeMs = g_handshakeMs.load();
    std::string head;
    // A head that cannot be read gets no answer, only a close.
    if (!ReadHttpHead(client, head, g_headMs.load())) {
        CloseSock(client);
        return;
    }
    std::string method, target;
    if (!ParseRequestLine(head, method, target) || method != "CONNECT") {
        Refuse(client, k405);
        return;
    }
    // The port travels as two bytes: anything above 65535 would silently
    // reach another port.
    size_t colon = target.rfind(':');
    // The split is at the last colon, so "[::1]:443" gives the host "[::1]" with its brackets. A
    // target without a colon gets port 0 and a 400.
    std::string host = colon == std::string::npos ? std::string() : target.substr(0, colon);
    int port = colon == std::string::npos ? 0 : AtoiC(std::string_view(target).substr(colon + 1));
    if (host.empty() || port <= 0 || port > 65535) {
        Refuse(client, k400);
        return;
    }
    std::string proxyHost;
    int proxyPort = 0;
    {
        std::lock_guard<std::mutex> lock(g_bridgeMu);
        proxyHost = g_socksHost;
        proxyPort = g_socksPort;
    }
    const char* why = "proxy unreachable";
    // The deadline starts before the TCP connect, so the SOCKS exchange gets only what the connect
    // left of handshakeMs.
    const Deadline deadline(handshakeMs);
    NativeSocket proxy = ConnectTcp4(proxyHost, proxyPort, handshakeMs);
    // These timeouts bound the blocking sends and receives of the handshake; Relay sets its own
    // timeouts afterwards.
    bool ok = proxy != kNoSocket && SetSockTimeouts(proxy, handshakeMs, handshakeMs) &&
              SocksConnect(proxy, host, port, deadline, why);
    if (!ok) {
        LogLimited("socks-bridge: %s:%d via %s:%d: %s", host.c_str(), port, proxyHost.c_str(),
                   proxyPort, why);
        // CloseSock ignores kNoSocket, so a failed connect needs no separate branch.
        CloseSock(proxy);
        Refuse(client, k502);
        return;
    }
    if (!SendAll(client, k200)) {
        CloseSock(proxy);
        CloseSock(client);
        return;
    }
    Relay(client, proxy, g_idleMs.load());
}

void AcceptLoop(NativeSocket listener) {
    for (;;) {
        NativeSocket s = AcceptWait(listener, -1, nullptr);
        if (s == kNoSocket) {
            // The pause keeps a failing accept from spinning the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        try {
            // Each tunnel runs on its own detached thread. If the thread cannot be created, the
            // accepted socket is closed here.
            std::thread([s] { RunGuarded("socks-bridge", [s] { ServeConnect(s); }); }).detach();
        } catch (const std::exception&) {
            CloseSock(s);
        }
    }
}

}  // namespace

bool ParseHostPort(const std::string& text, std::string& host, int& port) {
    host.clear();
    port = 0;
    if (text.empty()) return false;
    size_t colon = text.rfind(':');
    // A colon at position 0 would leave an empty host.
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    port = AtoiC(std::string_view(text).substr(colon + 1));
    return !host.empty() && port >= 1 && port <= 65535;
}

int SocksBridgeEnsure(const std::string& host, int port) {
    if (host.empty() || port <= 0) return 0;
    std::lock_guard<std::mutex> lock(g_bridgeMu);
    // Asking again for the same proxy reuses the running bridge.
    if (g_bridgePort != 0 && g_socksHost == host && g_socksPort == port) return g_bridgePort;
    if (!NetInit()) return 0;
    g_socksHost = host;
    g_socksPort = port;
    int actual = 0;
    // Port 0 lets the system choose a free port; actual reports it.
    NativeSocket listener = ListenLoopback(0, actual);
    if (listener == kNoSocket) {
        Log("socks-bridge: не удалось слушать 127.0.0.1");
        return 0;
    }
    try {
        std::thread([listener] {
            RunGuarded("socks-bridge", [listener] { AcceptLoop(listener); });
        }).detach();
    } catch (const std::exception&) {
        CloseSock(listener);
        Log("socks-bridge: не удалось слушать 127.0.0.1");
        return 0;
    }
    // Recorded only once the accept thread runs, so a failure returns 0 and the next call tries
    // again.
    g_bridgePort = actual;
    Log("socks-bridge: 127.0.0.1:%d → SOCKS5 %s:%d", actual, host.c_str(), port);
    return actual;
}

void SetSocksBridgeTimeoutsForTest(int headMs, int handshakeMs, int idleMs) {
    // A non-positive value restores that timeout's default.
    g_headMs = headMs > 0 ? headMs : kDefaultHeadMs;
    g_handshakeMs = handshakeMs > 0 ? handshakeMs : kDefaultHandshakeMs;
    g_idleMs = idleMs > 0 ? idleMs : kDefaultIdleMs;
}

}  // namespace dkl
