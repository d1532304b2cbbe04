#include "net/socks_bridge.h"

#include <atomic>

#include <gtest/gtest.h>

#include "net/loopback.h"
#include "support/socks_helpers.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

using test::Bytes;
using test::ConnectLoopback;
using test::Echo;
using test::ReadN;
using test::ReadRequest;
using test::ReadUntilClose;
using test::Send;
using test::SocksStep;
using test::WaitClose;

const std::string k200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string k400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
const std::string k405 = "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n\r\n";
const std::string k502 = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";

struct TimeoutsGuard {
    TimeoutsGuard(int headMs, int handshakeMs, int idleMs) {
        SetSocksBridgeTimeoutsForTest(headMs, handshakeMs, idleMs);
    }
    ~TimeoutsGuard() { SetSocksBridgeTimeoutsForTest(0, 0, 0); }
};

// Sends raw bytes to the bridge and returns everything it answers until it
// closes the connection (closed reports whether it did within 20 s).
std::string Ask(int bridge, const std::string& request, bool* closed) {
    NativeSocket c = ConnectLoopback(bridge);
    if (c == kNoSocket) return "<no connection>";
    SendAll(c, request);
    std::string out = ReadUntilClose(c, 20000, closed);
    CloseSock(c);
    return out;
}

TEST(HostPort, Parse) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:10808", true, "127.0.0.1", 10808},
        {"proxy.example:1080", true, "proxy.example", 1080},
        {"::1:1080", true, "::1", 1080},  // split at the last colon
        {"h:65535", true, "h", 65535},
        {"h:80x", true, "h", 80},  // leading digits only
        {"h:65536", false, "h", 65536},
        {"h:0", false, "h", 0},
        {"h:-5", false, "h", -5},
        {"h:", false, "h", 0},
        {"h:x", false, "h", 0},
        {":1080", false, "", 0},
        {"proxy", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host = "junk";
        int port = 7;
        EXPECT_EQ(ParseHostPort(c.text, host, port), c.ok) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(Bridge, SameProxyReusesTheBridgeAnotherStartsOne) {
    test::TempDir dir;
    LogInit(dir.path());
    EXPECT_EQ(SocksBridgeEnsure("", 1080), 0);
    EXPECT_EQ(SocksBridgeEnsure("127.0.0.1", 0), 0);
    EXPECT_EQ(SocksBridgeEnsure("127.0.0.1", -1), 0);

    int a = SocksBridgeEnsure("127.0.0.1", 1081);
    ASSERT_GT(a, 0);
    EXPECT_EQ(SocksBridgeEnsure("127.0.0.1", 1081), a);
    int b = SocksBridgeEnsure("127.0.0.1", 1082);
    ASSERT_GT(b, 0);
    EXPECT_NE(b, a);
    EXPECT_NE(test::LogText().find("socks-bridge: 127.0.0.1:" + std::to_string(a) +
                                   " → SOCKS5 127.0.0.1:1081\r\n"),
              std::string::npos);
    LogResetForTest();
}

// The real thing: curl tunnels through the bridge and a Debian SOCKS5 server
// to a loopback HTTP server.
TEST(Bridge, CurlThroughMicrosocks) {
    const int socksPort = test::FreeLoopbackPort();
    test::ChildProcess socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)});
    ASSERT_TRUE(socks.started());
    ASSERT_TRUE(test::WaitPortOpen(socksPort, 10000));

    std::string body(1 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
    test::TinyHttpServer target(body);
    ASSERT_GT(target.port(), 0);
    const int bridge = SocksBridgeEnsure("127.0.0.1", socksPort);
    ASSERT_GT(bridge, 0);

    test::TempDir dir;
    const std::string out = dir.narrow() + "/got.bin";
    // "<exit code> <CONNECT answer status>"
    auto curl = [&](int port, const std::string& file) {
        std::string printed;
        int rc = test::RunProgram(
            {"curl", "-sS", "--max-time", "60", "--noproxy", "", "-p", "-x",
             "http://127.0.0.1:" + std::to_string(bridge), "-o", file, "-w", "%{http_connect}",
             "http://127.0.0.1:" + std::to_string(port) + "/blob"},
            &printed);
        return std::to_string(rc == 0 ? 0 : 1) + " " + printed;
    };
    EXPECT_EQ(curl(target.port(), out), "0 200");
    EXPECT_TRUE(test::ReadFile(Widen(out)) == body);
    EXPECT_EQ(target.requests(), 1);

    // The proxy refuses a target that does not listen: the client gets 502.
    EXPECT_EQ(curl(test::FreeLoopbackPort(), dir.narrow() + "/none"), "1 502");
}

TEST(Bridge, ProxyThatDemandsAPassword) {
    const int socksPort = test::FreeLoopbackPort();
    test::ChildProcess socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort),
                              "-u", "user", "-P", "secret"});
    ASSERT_TRUE(socks.started());
    ASSERT_TRUE(test::WaitPortOpen(socksPort, 10000));
    const int bridge = SocksBridgeEnsure("127.0.0.1", socksPort);
    ASSERT_GT(bridge, 0);
    bool closed = false;
    EXPECT_EQ(
        Ask(bridge, "CONNECT game.example:443 HTTP/1.1\r\nHost: game.example:443\r\n\r\n", &closed),
        k502);
    EXPECT_TRUE(closed);
}

// What the bridge sends: the greeting and a CONNECT for the name
// "game.example", port 443.
const std::string kGreeting = Bytes({5, 1, 0});
const std::string kRequest = Bytes({5, 1, 0, 3, 12}) + "game.example" + Bytes({1, 187});

TEST(Bridge, ScriptedProxyAnswers) {
    TimeoutsGuard limits(0, 500, 0);
    test::ScriptedSocks proxy;
    ASSERT_GT(proxy.port(), 0);
    const int bridge = SocksBridgeEnsure("127.0.0.1", proxy.port());
    ASSERT_GT(bridge, 0);
    const size_t fdsBefore = test::OpenFdCount();

    const std::string ok = Bytes({5, 0});
    const std::string v4 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
    const std::string name = Bytes({5, 0, 0, 3, 9}) + "localhost" + Bytes({0, 80});
    const std::string v6 =
        Bytes({5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187});
    struct Case {
        const char* what;
        std::vector<SocksStep> script;
        std::string seen;  // what the proxy must have read
        bool tunnel;
    } cases[] = {
        // Each accepted reply is followed at once by tunnel data, so a bound
        // address read too short or too long shows in the tunnel.
        {"IPv4 bound address",
         {ReadN(3), Send(ok), ReadRequest(), Send(v4 + "hello"), Echo()},
         kGreeting + kRequest,
         true},
        {"name bound address",
         {ReadN(3), Send(ok), ReadRequest(), Send(name + "hello"), Echo()},
         kGreeting + kRequest,
         true},
        {"IPv6 bound address",
         {ReadN(3), Send(ok), ReadRequest(), Send(v6 + "hello"), Echo()},
         kGreeting + kRequest,
         true},
        {"authentication wanted", {ReadN(3), Send(Bytes({5, 2})), WaitClose()}, kGreeting, false},
        {"no acceptable method", {ReadN(3), Send(Bytes({5, 0xff})), WaitClose()}, kGreeting, false},
        {"another protocol", {ReadN(3), Send(Bytes({4, 0})), WaitClose()}, kGreeting, false},
        {"greeting answer cut", {ReadN(3), Send(Bytes({5}))}, kGreeting, false},
        {"connection refused",
         {ReadN(3), Send(ok), ReadRequest(), Send(Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
         kGreeting + kRequest,
         false},
        {"reply head cut",
         {ReadN(3), Send(ok), ReadRequest(), Send(Bytes({5, 0}))},
         kGreeting + kRequest,
         false},
        {"bound address cut",
         {ReadN(3), Send(ok), ReadRequest(), Send(v6.substr(0, 12))},
         kGreeting + kRequest,
         false},
        {"unknown address type",
         {ReadN(3), Send(ok), ReadRequest(), Send(Bytes({5, 0, 0, 7, 1, 2, 3, 4, 5, 6})), Echo()},
         kGreeting + kRequest,
         false},
        {"silent proxy", {ReadN(3), WaitClose()}, kGreeting, false},
        {"silent after request",
         {ReadN(3), Send(ok), ReadRequest(), WaitClose()},
         kGreeting + kRequest,
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        proxy.Serve(c.script);
        NativeSocket cl = ConnectLoopback(bridge);
        ASSERT_NE(cl, kNoSocket);
        ASSERT_TRUE(SendAll(cl, "CONNECT game.example:443 HTTP/1.1\r\nHost: game.example\r\n\r\n"));
        if (c.tunnel) {
            EXPECT_EQ(test::ReadExactly(cl, k200.size() + 5, 20000), k200 + "hello");
            ASSERT_TRUE(SendAll(cl, "ping"));
            EXPECT_EQ(test::ReadExactly(cl, 4, 20000), "ping");
        } else {
            bool closed = false;
            EXPECT_EQ(ReadUntilClose(cl, 20000, &closed), k502);
            EXPECT_TRUE(closed);
        }
        CloseSock(cl);
        EXPECT_EQ(proxy.Finish(), c.seen);
    }
    // Every connection of the bridge is gone with its sockets.
    EXPECT_TRUE(test::WaitFdCountAtMost(fdsBefore, 10000));

    // An IP literal still travels as a name; a name above 255 bytes is never sent.
    proxy.Serve({ReadN(3), Send(ok), ReadRequest(), Send(v4)});
    bool closed = false;
    EXPECT_EQ(Ask(bridge, "CONNECT 10.1.2.3:8080 HTTP/1.1\r\n\r\n", &closed), k200);
    EXPECT_EQ(proxy.Finish(),
              kGreeting + Bytes({5, 1, 0, 3, 8}) + "10.1.2.3" + Bytes({0x1f, 0x90}));
    proxy.Serve({ReadN(3), Send(ok), WaitClose()});
    EXPECT_EQ(Ask(bridge, "CONNECT " + std::string(256, 'a') + ":443 HTTP/1.1\r\n\r\n", &closed),
              k502);
    EXPECT_EQ(proxy.Finish(), kGreeting);
}

// The set-up of a tunnel is bounded as a whole: a proxy that answers a byte
// at a time, each well within any per-read limit, still fails once the
// whole exchange passes 15 s. The clock is fake and moves only when the
// proxy sends a byte, so the outcome does not depend on the machine's speed.
TEST(Bridge, TricklingProxyIsBoundedForTheWholeHandshake) {
    static std::atomic<uint32_t> tick;
    tick = 0xFFFF0000u;  // the bound holds across the wrap-around too
    SetTickSourceForTest([] { return tick.load(); });
    test::TempDir dir;
    LogInit(dir.path());
    test::ScriptedSocks proxy;
    const int bridge = SocksBridgeEnsure("127.0.0.1", proxy.port());
    ASSERT_GT(bridge, 0);

    // The bytes one at a time, the clock moved on by stepMs before each.
    auto trickle = [](std::vector<SocksStep>& script, const std::string& bytes, uint32_t stepMs) {
        for (char b : bytes) {
            script.push_back(test::Run([stepMs] { tick += stepMs; }));
            script.push_back(Send(std::string(1, b)));
        }
    };
    const std::string reply = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 1, 187});
    // 12 bytes from the proxy: 12 s in all passes, 24 s does not.
    for (auto [stepMs, tunnel] : {std::pair<uint32_t, bool>{1000, true}, {2000, false}}) {
        SCOPED_TRACE(stepMs);
        std::vector<SocksStep> script = {ReadN(3)};
        trickle(script, Bytes({5, 0}), stepMs);
        script.push_back(ReadRequest());
        trickle(script, reply, stepMs);
        script.push_back(tunnel ? Echo() : WaitClose());
        proxy.Serve(script);

        NativeSocket cl = ConnectLoopback(bridge);
        ASSERT_NE(cl, kNoSocket);
        ASSERT_TRUE(SendAll(cl, "CONNECT game.example:443 HTTP/1.1\r\n\r\n"));
        // Generous limits: the fake clock jumps while they run.
        if (tunnel) {
            EXPECT_EQ(test::ReadExactly(cl, k200.size(), 600000), k200);
            ASSERT_TRUE(SendAll(cl, "ping"));
            EXPECT_EQ(test::ReadExactly(cl, 4, 600000), "ping");
        } else {
            bool closed = false;
            EXPECT_EQ(ReadUntilClose(cl, 600000, &closed), k502);
            EXPECT_TRUE(closed);
        }
        CloseSock(cl);
        proxy.Finish();
    }
    SetTickSourceForTest({});
    EXPECT_NE(test::LogText().find("socks-bridge: game.example:443 via 127.0.0.1:" +
                                   std::to_string(proxy.port()) + ": handshake timed out"),
              std::string::npos)
        << test::LogText();
    LogResetForTest();
}

TEST(Bridge, RequestsThatAreNotTunnels) {
    TimeoutsGuard limits(500, 0, 0);
    const int bridge = SocksBridgeEnsure("127.0.0.1", test::FreeLoopbackPort());
    ASSERT_GT(bridge, 0);
    const size_t fdsBefore = test::OpenFdCount();
    struct Case {
        std::string request;
        std::string answer;
    } cases[] = {
        {"GET http://game.example/ HTTP/1.1\r\nHost: game.example\r\n\r\n", k405},
        {"connect game.example:443 HTTP/1.1\r\n\r\n", k405},  // the method is exact
        {"NOSPACE\r\n\r\n", k405},
        {"CONNECT game.example HTTP/1.1\r\n\r\n", k400},
        {"CONNECT :443 HTTP/1.1\r\n\r\n", k400},
        {"CONNECT game.example:0 HTTP/1.1\r\n\r\n", k400},
        {"CONNECT game.example:https HTTP/1.1\r\n\r\n", k400},
        {"CONNECT game.example:-443 HTTP/1.1\r\n\r\n", k400},
        {"CONNECT game.example:66979 HTTP/1.1\r\n\r\n", k400},  // would wrap to 1443
        // Oversized and unfinished heads are closed without an answer.
        {"CONNECT a:1 HTTP/1.1\r\nX: " + std::string(40000, 'x') + "\r\n\r\n", ""},
        {"CONNECT game.example:443 HTTP/1.1\r\n", ""},
    };
    for (const auto& c : cases) {
        bool closed = false;
        EXPECT_EQ(Ask(bridge, c.request, &closed), c.answer) << c.request.substr(0, 40);
        EXPECT_TRUE(closed) << c.request.substr(0, 40);
    }
    EXPECT_TRUE(test::WaitFdCountAtMost(fdsBefore, 10000));
}

TEST(Bridge, UnreachableProxyAndIdleTunnel) {
    TimeoutsGuard limits(0, 0, 400);
    bool closed = false;
    const int dead = SocksBridgeEnsure("127.0.0.1", test::FreeLoopbackPort());
    ASSERT_GT(dead, 0);
    EXPECT_EQ(Ask(dead, "CONNECT game.example:443 HTTP/1.1\r\n\r\n", &closed), k502);
    EXPECT_TRUE(closed);

    test::ScriptedSocks proxy;
    const int bridge = SocksBridgeEnsure("127.0.0.1", proxy.port());
    ASSERT_GT(bridge, 0);
    proxy.Serve({ReadN(3), Send(Bytes({5, 0})), ReadRequest(),
                 Send(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 1, 187})), Echo()});
    // Neither side says anything: the bridge ends the tunnel by itself.
    EXPECT_EQ(Ask(bridge, "CONNECT game.example:443 HTTP/1.1\r\n\r\n", &closed), k200);
    EXPECT_TRUE(closed);
    EXPECT_EQ(proxy.Finish(), kGreeting + kRequest);
}

}  // namespace
}  // namespace dkl
