#include "net/loopback.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>


namespace dkl {
namespace {

// The client side through the module's own connect: the same on every
// platform.
NativeSocket ConnectLoopback(int port) { return ConnectTcp4("127.0.0.1", port, 5000); }

// Reads until n bytes have arrived or RecvSome returns zero or less (peer closed, error, or the ms
// time-out set on both directions). It then shrinks the buffer to what came, so a short string
// means the read stopped early rather than reporting an error.
std::string ReadExactly(NativeSocket s, size_t n, int ms) {
    SetSockTimeouts(s, ms, ms);
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        long r = RecvSome(s, out.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

// Each case gives a whole head and what the parser must take from its first line: the method
// before the first space and the target after it. Outputs start as "junk" so a passing case has to
// overwrite them; failing cases are only checked for the false result.
TEST(HttpText, ParseRequestLine) {
    struct Case {
        const char* head;
        bool ok;
        const char* method;
        const char* target;
    } cases[] = {
        {"GET /cb?code=1 HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET", "/cb?code=1"},
        {"CONNECT host:443\r\n\r\n", true, "CONNECT", "host:443"},  // no version
        {"POST /uid.php", true, "POST", "/uid.php"},                // no CRLF at all
        {"GET\r\n\r\n", false, "", ""},                             // no space
        {"GET /a\r\nX: b c\r\n\r\n", true, "GET", "/a"},            // spaces of later lines
        {" /x HTTP/1.1\r\n", false, "", "/x"},                      // empty method
        {"GET  HTTP/1.1\r\n", false, "GET", ""},                    // empty target
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string m = "junk", t = "junk";
        EXPECT_EQ(ParseRequestLine(c.head, m, t), c.ok) << c.head;
        if (!c.ok) continue;
        EXPECT_EQ(m, c.method) << c.head;
        EXPECT_EQ(t, c.target) << c.head;
    }
}

// Letters, digits and -._~ pass through unchanged. Every other byte, NUL and high bytes included,
// becomes %XX with upper-case hex, and multibyte UTF-8 is encoded one byte at a time.
TEST(HttpText, UrlEncodeAndDecode) {
    EXPECT_EQ(UrlEncode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(UrlEncode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(UrlEncode("Ж+&="), "%D0%96%2B%26%3D");
    EXPECT_EQ(UrlEncode(std::string("\0\xff", 2)), "%00%FF");

    // '+' decodes to a space and hex is read in either case. A '%' without two hex digits after it
    // is kept literally, so "%%41" keeps the first '%' and decodes the rest to "A".
    struct Case {
        const char* in;
        std::string want;
    } cases[] = {
        {"%41", "A"},     {"%4a%4A", "JJ"},
        {"a+b", "a b"},   {"%2B", "+"},
        {"100%", "100%"}, {"%4", "%4"},
        {"%zz1", "%zz1"}, {"%%41", "%A"},
        {"%D0%96", "Ж"},  {"%00x", std::string("\0x", 2)},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in), c.want) << c.in;

    // Every byte survives the round trip.
    std::string all;
    // All 256 byte values, so the round trip covers NUL, '%', '+' and every byte that must be
    // escaped.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(UrlDecode(UrlEncode(all)), all);
}

TEST(HttpText, ParseQueryAndQueryGet) {
    // Empty pieces from "&&" and a trailing '&' are dropped, and a key without '=' gets an empty
    // value. Only the first '=' splits a pair, so "c=x=y" keeps "x=y".
    QueryPairs q = ParseQuery("a=1&&b&c=x=y&");
    QueryPairs want = {{"a", "1"}, {"b", ""}, {"c", "x=y"}};
    EXPECT_EQ(q, want);

    // Values are URL-decoded, repeated keys stay in their order, and an empty key is kept when it
    // has a value.
    q = ParseQuery("&k=first&name=%D0%96+%2B&k=second&=v");
    want = {{"k", "first"}, {"name", "Ж +"}, {"k", "second"}, {"", "v"}};
    EXPECT_EQ(q, want);
    EXPECT_EQ(QueryGet(q, "k"), "first");  // the first of repeated keys
    EXPECT_EQ(QueryGet(q, "name"), "Ж +");
    EXPECT_EQ(QueryGet(q, "K"), "");  // byte for byte
    EXPECT_EQ(QueryGet(q, "missing"), "");
    EXPECT_TRUE(ParseQuery("").empty());
    EXPECT_TRUE(ParseQuery("&&").empty());
}

// After the server side has closed first, ListenLoopback must still bind the same port again as
// soon as every socket on it is closed.
TEST(Listen, PortIsFreeAgainRightAfterOurConnectionsClosed) {
    int port = 0;
    NativeSocket l = ListenLoopback(0, port);
    ASSERT_NE(l, kNoSocket);
    NativeSocket c = ConnectLoopback(port);
    NativeSocket a = AcceptWait(l, 5000, nullptr);
    ASSERT_NE(a, kNoSocket);
    // The server side closes first, as the login proxy does: its end of the
    // connection lingers in TIME_WAIT on the listening port.
    CloseSock(a);
    char b;
    // The client must see end of stream or an error, which shows the server's close reached it
    // before the listener goes away.
    EXPECT_LE(RecvSome(c, &b, 1), 0);
    CloseSock(c);
    CloseSock(l);
    int again = 0;
    // Asking for the old port must succeed and report that same port back.
    NativeSocket l2 = ListenLoopback(port, again);
    EXPECT_NE(l2, kNoSocket);
    EXPECT_EQ(again, port);
    CloseSock(l2);
}

// Covers each way AcceptWait ends without a socket (a zero wait, a flag already set, a time-out,
// and a limitless wait of -1 cancelled from another thread), and one real accept in between.
TEST(Accept, TimeOutCancelAndConnection) {
    int port = 0;
    NativeSocket l = ListenLoopback(0, port);
    ASSERT_NE(l, kNoSocket);

    NativeSocket c = ConnectLoopback(port);
    ASSERT_NE(c, kNoSocket);
    EXPECT_EQ(AcceptWait(l, 0, nullptr), kNoSocket);  // 0 ms: not even a pending one
    std::atomic<bool> cancel{true};
    // The flag is seen before anything is accepted, so the pending connection stays queued for the
    // next call.
    EXPECT_EQ(AcceptWait(l, 5000, &cancel), kNoSocket);
    cancel = false;
    // The connection queued since the connect above is taken now.
    NativeSocket a = AcceptWait(l, 5000, &cancel);
    ASSERT_NE(a, kNoSocket);
    ASSERT_TRUE(SendAll(c, "ping"));
    char buf[4] = {};
    EXPECT_EQ(RecvSome(a, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    CloseSock(a);
    CloseSock(c);

    EXPECT_EQ(AcceptWait(l, 200, nullptr), kNoSocket);  // nobody comes

    // Waiting without limit ends with the cancel flag set by another thread.
    std::thread setter([&] {
        // The delay lets AcceptWait begin its unbounded wait first, so the test shows the flag is
        // noticed during the wait, not only on entry.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    EXPECT_EQ(AcceptWait(l, -1, &cancel), kNoSocket);
    setter.join();
    CloseSock(l);
}

// A connected loopback pair: `peer` plays the remote side of `s`.
struct Pair {
    // Filled in this order by the constructor. Any of them can stay kNoSocket if a step fails,
    // which is why tests assert s before using it.
    NativeSocket l = kNoSocket, peer = kNoSocket, s = kNoSocket;
    Pair() {
        int port = 0;
        l = ListenLoopback(0, port);
        peer = ConnectLoopback(port);
        s = AcceptWait(l, 5000, nullptr);
    }
    // Tests that close peer themselves set it to kNoSocket first, so it is not closed twice here.
    ~Pair() {
        CloseSock(s);
        CloseSock(peer);
        CloseSock(l);
    }
};

// The body is sent with the head in one write. ReadHttpHead must hand back everything it read,
// body bytes included, not cut it at the blank line.
TEST(ReadHead, CompleteHeadKeepsBodyBytes) {
    Pair p;
    ASSERT_NE(p.s, kNoSocket);
    const std::string req = "POST /uid.php HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
    ASSERT_TRUE(SendAll(p.peer, req));
    std::string head;
    EXPECT_TRUE(ReadHttpHead(p.s, head, 5000));
    EXPECT_EQ(head, req);
}

// The limit counts the whole head with its closing blank line: 32768 bytes pass and one byte more
// fails.
TEST(ReadHead, SizeLimitIsExactly32768Bytes) {
    struct Case {
        size_t total;
        bool ok;
    } cases[] = {{32768, true}, {32769, false}, {40004, false}};
    for (const auto& c : cases) {
        Pair p;
        ASSERT_NE(p.s, kNoSocket);
        // The blank line comes last, so only the limit can refuse the head.
        std::string req = "GET / HTTP/1.1\r\nX: " + std::string(c.total - 23, 'a') + "\r\n\r\n";
        ASSERT_EQ(req.size(), c.total);
        // The send runs on its own thread so the reader can drain the socket while the larger
        // heads are still being written.
        std::thread sender([&] { SendAll(p.peer, req); });
        std::string head;
        EXPECT_EQ(ReadHttpHead(p.s, head, 0), c.ok) << c.total;
        sender.join();
    }
}

// Covers a peer that closes after a partial head and a peer that goes silent past the time-out, as
// well as the trickling peer below.
TEST(ReadHead, ClosedSilentAndTricklingPeersFail) {
    std::string head;
    {
        Pair p;
        SendAll(p.peer, "GET / HTTP/1.1\r\n");
        CloseSock(p.peer);
        // Cleared so Pair's destructor does not close the same descriptor again.
        p.peer = kNoSocket;
        EXPECT_FALSE(ReadHttpHead(p.s, head, 5000));
    }
    {
        Pair p;
        SendAll(p.peer, "GET / HTTP/1.1\r\n");
        EXPECT_FALSE(ReadHttpHead(p.s, head, 300));
    }
    {
        // Every piece comes well within the limit, the whole head does not.
        Pair p;
        std::atomic<bool> stop{false};
        std::thread trickler([&] {
            const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
            // The head is 27 bytes, so 9 pieces at 100 ms take about 900 ms in all. stop lets the
            // thread quit once the 500 ms read has failed, so the join does not wait for the rest.
            for (size_t i = 0; i < req.size() && !stop; i += 3) {
                SendAll(p.peer, req.substr(i, 3));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        EXPECT_FALSE(ReadHttpHead(p.s, head, 500));
        stop = true;
        trickler.join();
    }
}

TEST(SendAll, WholeBuffer) {
    Pair p;
    // 4 MiB filled with a pattern that depends on position, so a lost, repeated or reordered chunk
    // changes the data.
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
    std::string got;
    // The reader drains the peer at the same time, since 4 MiB is more than the socket buffers can
    // hold while SendAll is still running.
    std::thread reader([&] { got = ReadExactly(p.peer, big.size(), 30000); });
    EXPECT_TRUE(SendAll(p.s, big));
    reader.join();
    EXPECT_TRUE(got == big);
    // An empty buffer counts as fully sent.
    EXPECT_TRUE(SendAll(p.s, ""));
}

// TcpTableOwnerUid finds the row whose local and remote address:port columns match the given pair,
// in that order, and returns its uid column, or -1. Hex may come in either case and the long IPv6
// form matches too. A uid that is not a number, a swapped pair or the header row gives -1, and the
// reversed row resolves to its own uid.
TEST(PeerOwner, TcpTableLookup) {
    // Lines as the kernel writes them (trimmed after the inode).
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:2107 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
        "       0 1111 1 0\n"
        "   1: 0100007F:D2A4 0100007F:2107 01 00000000:00000000 00:00000000 00000000  1000 "
        "       0 2222 1 0\n"
        "   2: 0100007F:2107 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000     0 "
        "       0 3333 1 0\n"
        "   3: 0100007F:D2A5 0100007F:2107 01 00000000:00000000 00:00000000 00000000    x1 "
        "       0 4444 1 0\n"
        "   4: 0000000000000000FFFF00000100007F:D2A6 0000000000000000FFFF00000100007F:2107 01 "
        "00000000:00000000 00:00000000 00000000  1001        0 5555 1 0\n";
    struct Case {
        const char *local, *remote;
        long uid;
    } cases[] = {
        {"0100007F:D2A4", "0100007F:2107", 1000},
        {"0100007f:d2a4", "0100007F:2107", 1000},  // hex in either case
        {"0100007F:2107", "0100007F:D2A4", 0},     // the other end
        {"0100007F:D2A4", "0100007F:2108", -1},
        {"0100007F:D2A5", "0100007F:2107", -1},  // no number in the uid column
        {"0000000000000000FFFF00000100007F:D2A6", "0000000000000000FFFF00000100007F:2107", 1001},
        {"  sl", "local_address", -1},  // the column names are no socket
    };
    for (const auto& c : cases)
        EXPECT_EQ(TcpTableOwnerUid(table, c.local, c.remote), c.uid) << c.local << " " << c.remote;
    // An empty table has no rows, so nothing can match.
    EXPECT_EQ(TcpTableOwnerUid("", "0100007F:D2A4", "0100007F:2107"), -1);
}

}  // namespace
}  // namespace dkl
