/*
 * Tests for the local login proxy on 127.0.0.1. The proxy keeps one-use tickets armed per login,
 * rewrites a client's /uid.php login request to carry the matching ticket and its MD5 digest, and
 * relays every other request to the auth base. The first test starts the proxy in this process.
 * After that, each LoginProxyTest SetUp reuses the running proxy, clears its armed tickets and
 * points it at a FakeHttps with the auth plugin, which the whole suite shares. Ask sends raw bytes
 * over a loopback socket and reads until the proxy closes. Checks compare the replies, the queries
 * the fake received and the log. The file also tests the config rewrite that points the client at
 * the proxy.
 */
#include "account/login_proxy.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/auth.h"
#include "config/config.h"
#include "dkl/build_settings.h"
#include "net/crypto.h"
#include "net/http.h"
#include "net/loopback.h"
#include "support/fake_https.h"
#include "support/socks_helpers.h"
#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

using json = nlohmann::json;

// Refusals and upstream failures are expected byte for byte: an HTTP/1.0 status, an empty body and
// Connection: close.
const std::string k403 = "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k502 =
    "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// This is the log line written when a login request finds no matching ticket. The rate-limit test
// counts how often it appears.
const std::string kNoTicketLog =
    "authproxy: вход клиента без билета — отказ (войдите в лаунчере заново)";

// Sends raw bytes to the proxy; everything it answers until it closes.
std::string Ask(const std::string& request) {
    NativeSocket c = test::ConnectLoopback(AuthProxyPort());
    // If the connection fails, this marker makes any exact comparison fail.
    if (c == kNoSocket) return "<no connection>";
    SendAll(c, request);
    bool closed = false;
    // The read waits up to 60 s. If the proxy never closes, "<not closed>" is appended, so
    // exact-match checks also require the proxy to close the connection.
    std::string out = test::ReadUntilClose(c, 60000, &closed);
    CloseSock(c);
    return closed ? out : out + "<not closed>";
}

std::string OwnHost() {
    return "127.0.0.1:" + std::to_string(AuthProxyPort());
}

std::string Get(const std::string& target) {
    // The Host header names the proxy's own address and port, which the proxy accepts. The Cookie
    // header is a client header that must not be forwarded.
    return "GET " + target + " HTTP/1.1\r\nHost: " + OwnHost() + "\r\nCookie: c=1\r\n\r\n";
}

std::string LoginReq(const std::string& login) {
    // passw and akey carry the client's own values, which the proxy must replace; the typed
    // password must never reach the log.
    return Get("/uid.php?mode=login&login=" + UrlEncode(login) + "&passw=typed-secret&akey=00");
}

std::string Akey(const std::string& login, const std::string& ticket) {
    // The digest is the MD5 hex of login, app key and ticket, always 32 characters. It is the
    // value the proxy is expected to put into akey.
    return Md5Hex(login + build::kAppKey + ticket);
}

bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// Runs first so that the proxy of this process has not started yet.
TEST(LoginProxyStart, BusyPortIsReportedThenTheProxyStartsOnce) {
    // The proxy is process-wide, and port 0 means it is not running. Once something has started
    // it, a busy port can no longer be tested.
    if (AuthProxyPort() != 0) GTEST_SKIP() << "the proxy of this process is already running";
    test::TempDir logs;
    LogInit(logs.path());
    int busyPort = 0;
    // Port 0 asks for a free port. The listener holds that port so that AuthProxyStart on it has
    // to fail.
    NativeSocket busy = ListenLoopback(0, busyPort);
    ASSERT_NE(busy, kNoSocket);
    EXPECT_FALSE(AuthProxyStart(busyPort));
    EXPECT_EQ(AuthProxyPort(), 0);
    CloseSock(busy);
    EXPECT_TRUE(Contains(test::LogText(),
                         "authproxy: порт 127.0.0.1:" + std::to_string(busyPort) + " занят"));

    // authBase is set before the start because the start log line names it.
    ResetConfigForTest();
    Cfg().authBase = "https://auth.test.example";
    ASSERT_TRUE(AuthProxyStart(0));
    int port = AuthProxyPort();
    EXPECT_GT(port, 0);
    // A second start returns true and keeps the first port, even when it is given the busy port.
    EXPECT_TRUE(AuthProxyStart(busyPort));  // already listening: no second start
    EXPECT_EQ(AuthProxyPort(), port);
    EXPECT_TRUE(Contains(test::LogText(), "authproxy: слушаю 127.0.0.1:" + std::to_string(port) +
                                              " -> https://auth.test.example"));
    LogResetForTest();
}

class LoginProxyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::FakeOptions o;
        o.plugins = "auth";
        // The auth plugin lets the fake answer /uid.php logins and issue tickets; one instance
        // serves the whole suite.
        fake_ = new test::FakeHttps(o);
    }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(fake_->ok());
        fake_->Reset();
        ResetConfigForTest();
        Cfg().authBase = fake_->base() + "/";  // trailing '/' is dropped
        LogInit(logs.path());
        // After the first start, this call returns true with the same port. The clear call drops
        // tickets armed by the previous test.
        ASSERT_TRUE(AuthProxyStart(0));
        AuthProxyClearForTest();
    }
    void TearDown() override {
        AuthProxyClearForTest();
        LogResetForTest();
    }

    // Queries of the login requests the auth service received, in order.
    std::vector<QueryPairs> LoginsSeen() const {
        std::vector<QueryPairs> out;
        for (const auto& r : fake_->Requests()) {
            if (r["path"] != "/uid.php") continue;
            // If a path has no '?', find returns npos and npos+1 wraps to 0, so the whole path is
            // parsed as the query.
            std::string raw = r["raw_path"];
            out.push_back(ParseQuery(raw.substr(raw.find('?') + 1)));
        }
        return out;
    }
    // The last login the service received carried this login and ticket.
    void ExpectForwarded(const std::string& login, const std::string& ticket) {
        auto seen = LoginsSeen();
        ASSERT_FALSE(seen.empty());
        // Only the newest login is checked, so callers check right after each Ask.
        const QueryPairs& q = seen.back();
        EXPECT_EQ(QueryGet(q, "mode"), "login");
        EXPECT_EQ(QueryGet(q, "login"), login);
        EXPECT_EQ(QueryGet(q, "passw"), ticket);
        EXPECT_EQ(QueryGet(q, "akey"), Akey(login, ticket));
    }

    static test::FakeHttps* fake_;
    test::TempDir logs;
};
test::FakeHttps* LoginProxyTest::fake_ = nullptr;

TEST_F(LoginProxyTest, EachAccountGetsItsOwnTicketWhateverTheCase) {
    // The fake's login answer holds two rsid= pairs, and the proxy's log reports the count as x2.
    fake_->Route({{"method", "GET"}, {"path", "/uid.php"}, {"body", "rsid=a&rsid=b"}});
    AuthProxyArm("Alice@Draskel.example", "ticket-alice");
    AuthProxyArm("bob@draskel.example", "ticket-bob");

    // Both still armed: only the case-blind match can pick the right one.
    std::string reply = Ask(LoginReq("alice@draskel.EXAMPLE"));
    EXPECT_TRUE(Contains(reply, "\r\n\r\nrsid=a&rsid=b")) << reply;
    ExpectForwarded("Alice@Draskel.example", "ticket-alice");  // the armed spelling

    Ask(LoginReq("BOB@draskel.example"));
    ExpectForwarded("bob@draskel.example", "ticket-bob");
    EXPECT_EQ(LoginsSeen().size(), 2u);

    std::string log = test::LogText();
    EXPECT_TRUE(Contains(log, "подставлен билет для bob@draskel.example"));
    EXPECT_TRUE(Contains(log, "подставлен билет для Alice@Draskel.example"));
    EXPECT_TRUE(Contains(log, "authproxy: ответ авторизатора HTTP 200, rsid= x2"));
    // Neither ticket nor the typed password may appear in the log.
    for (const char* secret : {"ticket-alice", "ticket-bob", "typed-secret"})
        EXPECT_FALSE(Contains(log, secret)) << secret;
}

// A lone ticket serves a client that names no login (or its own, in any
// case); a request naming another login never gets it.
TEST_F(LoginProxyTest, OneArmedTicketIsNeverHandedToAnotherLogin) {
    AuthProxyArm("carol@draskel.example", "ticket-carol");
    // Neither a foreign login nor a login with the armed one as its prefix matches. Both get 403,
    // and nothing is forwarded.
    EXPECT_EQ(Ask(LoginReq("attacker@evil.example")), k403);
    EXPECT_EQ(Ask(Get("/uid.php?mode=login&login=carol%40draskel.example.evil&passw=x")), k403);
    EXPECT_TRUE(LoginsSeen().empty());
    EXPECT_TRUE(Contains(test::LogText(), kNoTicketLog));

    const char* served[] = {
        "/uid.php?mode=login",  // no login at all
        "/uid.php?mode=login&login=&passw=x",
        "/uid.php?mode=login&login=CAROL%40draskel.example&passw=x&akey=y",
    };
    for (const char* target : served) {
        // The ticket is armed again each round because each forward uses it up. It serves a
        // request with no login, an empty login, or the armed login in another case. The armed
        // spelling is what gets forwarded.
        AuthProxyArm("carol@draskel.example", "ticket-carol");
        Ask(Get(target));
        ExpectForwarded("carol@draskel.example", "ticket-carol");
    }
    EXPECT_EQ(LoginsSeen().size(), 3u);
    EXPECT_EQ(Ask(Get(served[0])), k403);  // consumed
}

// A web page reaches 127.0.0.1 too: through a name of its own pointed at
// this computer (Host), or from its own origin (Origin).
TEST_F(LoginProxyTest, RequestsFromWebPagesAreRefused) {
    fake_->Route({{"method", "GET"}, {"path", "/uid.php"}, {"body", "rsid=r"}});
    const std::string port = std::to_string(AuthProxyPort());
    const std::string login = "/uid.php?mode=login&login=eve%40draskel.example&passw=p";
    const std::string refused[] = {
        "Host: evil.example:" + port,
        "Host: 127.0.0.1",  // another port
        "Host: localhost:1" + port,
        "Host: 127.0.0.1.evil.example:" + port,
        "Host: 127.0.0.1:" + port + "\r\nHost: evil.example:" + port,
        "Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example:" + port,
        "Host: localhost:" + port + "\r\norigin: null",
        "Origin : http://127.0.0.1:" + port,
    };
    AuthProxyArm("eve@draskel.example", "ticket-eve");
    for (const auto& headers : refused) {
        // The login path and a plain relayed path are both refused, so the fake receives nothing
        // at all.
        for (const std::string& target : {login, std::string("/news")})
            EXPECT_EQ(Ask("GET " + target + " HTTP/1.1\r\n" + headers + "\r\n\r\n"), k403)
                << headers;
    }
    EXPECT_TRUE(fake_->Requests().empty());
    std::string log = test::LogText();
    EXPECT_TRUE(Contains(log, "authproxy: запрос не от клиента игры (Host) — отказ")) << log;
    EXPECT_TRUE(Contains(log, "authproxy: запрос не от клиента игры (Origin) — отказ")) << log;
    EXPECT_FALSE(Contains(log, "ticket-eve"));

    // What a client sends: its own address, "localhost", or no Host at all.
    const std::string accepted[] = {"Host: 127.0.0.1:" + port, "Host:  LocalHost:" + port + " ",
                                    "User-Agent: client"};
    for (const auto& headers : accepted) {
        AuthProxyArm("eve@draskel.example", "ticket-eve");
        std::string reply = Ask("GET " + login + " HTTP/1.0\r\n" + headers + "\r\n\r\n");
        EXPECT_TRUE(Contains(reply, "\r\n\r\nrsid=r")) << headers << "\n" << reply;
        ExpectForwarded("eve@draskel.example", "ticket-eve");
    }
}

// Another user of this computer (here "nobody") gets no answer at all.
TEST_F(LoginProxyTest, ConnectionsOfAnotherUserAreClosed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    AuthProxyArm("frank@draskel.example", "ticket-frank");
    const std::string url = "http://127.0.0.1:" + std::to_string(AuthProxyPort()) +
                            "/uid.php?mode=login&login=frank%40draskel.example";
    std::string out;
    // curl runs as uid and gid 65534 with no groups and no HTTP proxy. The proxy closes without
    // sending a byte, so the output stays empty.
    int rc = test::RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "curl", "-sS", "-i", "--noproxy", "*", "--max-time", "60", url},
                              &out);
    EXPECT_EQ(rc, 52) << out;  // curl: empty reply from server
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fake_->Requests().empty());
    EXPECT_TRUE(Contains(test::LogText(),
                         "authproxy: соединение от чужого пользователя (uid 65534) — отказ"));

    // The ticket is still there for the player's own client.
    Ask(LoginReq("frank@draskel.example"));
    ExpectForwarded("frank@draskel.example", "ticket-frank");
}

// Whoever floods the proxy gets a few lines a minute into the log, not one
// line per request.
TEST_F(LoginProxyTest, RefusalsAreLoggedAFewTimesAMinute) {
    // The tick is a static atomic because the tick source has to be a captureless lambda. It stays
    // frozen at 1000 ms during the flood.
    static std::atomic<uint32_t> tick;
    tick = 1000;
    SetTickSourceForTest([] { return tick.load(); });
    // All 3 x kLogBurst refusals fall in one window, so only the first kLogBurst lines are
    // written.
    for (int i = 0; i < 3 * static_cast<int>(kLogBurst); ++i)
        ASSERT_EQ(Ask(LoginReq("nobody@draskel.example")), k403);
    // Sixty seconds later the next refusal writes one more line plus the count of skipped lines.
    // For example, with kLogBurst = 5 there are 15 refusals, then a sixth line and a skipped count
    // of 10.
    tick = 61000;
    EXPECT_EQ(Ask(LoginReq("nobody@draskel.example")), k403);
    // An empty function restores the real tick source.
    SetTickSourceForTest({});
    std::string log = test::LogText();
    size_t lines = 0;
    for (size_t p = log.find(kNoTicketLog); p != std::string::npos;
         p = log.find(kNoTicketLog, p + 1))
        ++lines;
    EXPECT_EQ(lines, kLogBurst + 1);
    EXPECT_TRUE(Contains(
        log, "authproxy: пропущено похожих строк: " + std::to_string(2 * kLogBurst) + "\r\n"))
        << log;
}

TEST_F(LoginProxyTest, TicketsForOtherLoginsGive403AndStayArmed) {
    AuthProxyArm("a@draskel.example", "ticket-a");
    AuthProxyArm("b@draskel.example", "ticket-b");
    // A refused login uses up neither of the armed tickets.
    EXPECT_EQ(Ask(LoginReq("c@draskel.example")), k403);
    EXPECT_TRUE(LoginsSeen().empty());
    EXPECT_TRUE(Contains(test::LogText(), kNoTicketLog));

    Ask(LoginReq("b@draskel.example"));
    ExpectForwarded("b@draskel.example", "ticket-b");
    Ask(LoginReq("a@draskel.example"));
    ExpectForwarded("a@draskel.example", "ticket-a");
}

TEST_F(LoginProxyTest, ATicketServesOneLoginAndReArmingReplacesIt) {
    AuthProxyArm("dave@draskel.example", "ticket-old");
    // Arming the same login in another case replaces the old ticket. The forward carries the newer
    // spelling and ticket, and nothing is left for a second request.
    AuthProxyArm("DAVE@draskel.example", "ticket-new");  // same account: replaces
    Ask(LoginReq("dave@draskel.example"));
    ExpectForwarded("DAVE@draskel.example", "ticket-new");
    EXPECT_EQ(Ask(LoginReq("dave@draskel.example")), k403);  // the old one is gone too
    EXPECT_EQ(LoginsSeen().size(), 1u);

    AuthProxyArm("dave@draskel.example", "ticket-again");
    Ask(LoginReq("dave@draskel.example"));
    ExpectForwarded("dave@draskel.example", "ticket-again");

    // An empty ticket arms nothing, so the login is refused and the count of forwarded logins
    // stays at 2.
    AuthProxyArm("dave@draskel.example", "");  // an empty ticket is no ticket
    EXPECT_EQ(Ask(LoginReq("dave@draskel.example")), k403);
    EXPECT_EQ(LoginsSeen().size(), 2u);
}

TEST_F(LoginProxyTest, TicketOf600SecondsIsNeverUsed) {
    // Frozen tick near the wrap-around; it only moves between requests.
    static std::atomic<uint32_t> tick;
    // t0 is 256 ms below 2^32, so both later ticks wrap to small values and the ticket's age has
    // to be measured across the wrap.
    const uint32_t t0 = 0xFFFFFF00u;
    tick = t0;
    SetTickSourceForTest([] { return tick.load(); });
    AuthProxyArm("a@draskel.example", "ticket-a");
    AuthProxyArm("b@draskel.example", "ticket-b");

    // At 599999 ms the ticket is still used, and the log records how long after arming the client
    // came.
    tick = t0 + 599999u;
    Ask(LoginReq("a@draskel.example"));
    ExpectForwarded("a@draskel.example", "ticket-a");
    EXPECT_TRUE(Contains(test::LogText(),
                         "authproxy: вход клиента через 599999 мс после запуска, подставлен "
                         "билет для a@draskel.example"));

    // At exactly 600000 ms b's ticket is too old, so the request gets 403 and nothing is
    // forwarded.
    tick = t0 + 600000u;
    std::string reply = Ask(LoginReq("b@draskel.example"));
    SetTickSourceForTest({});
    EXPECT_EQ(reply, k403);
    EXPECT_EQ(LoginsSeen().size(), 1u);
}

TEST(RewriteLoginPath, PutsTicketAndDigestInPlaceAndAppendsWhatIsMissing) {
    const std::string login = "Ivan@Draskel.example", ticket = "t1";
    const std::string d = Akey(login, ticket);
    struct Case {
        std::string target, want;
    } cases[] = {
        {"/uid.php?mode=login&login=x&passw=p&akey=k",
         "/uid.php?mode=login&login=Ivan%40Draskel.example&passw=t1&akey=" + d},
        // Order kept; every occurrence replaced; others decoded and encoded again.
        {"/uid.php?akey=1&mode=login&x=a+b%2f&passw=p&login=y&passw=q",
         "/uid.php?akey=" + d +
             "&mode=login&x=a%20b%2F&passw=t1&login=Ivan%40Draskel.example&passw=t1"},
        // Missing ones come in the order login, passw, akey.
        {"/uid.php?mode=login&akey=k",
         "/uid.php?mode=login&akey=" + d + "&login=Ivan%40Draskel.example&passw=t1"},
        {"/uid.php?mode=login&passw=p",
         "/uid.php?mode=login&passw=t1&login=Ivan%40Draskel.example&akey=" + d},
        {"/uid.php", "/uid.php?login=Ivan%40Draskel.example&passw=t1&akey=" + d},
    };
    // Existing login, passw and akey pairs are replaced in place, and every repeated passw is
    // replaced too. Other pairs are decoded and encoded again, so "a+b%2f" becomes "a%20b%2F".
    // Missing pairs are appended in the order login, passw, akey, with '?' added when the path has
    // no query.
    for (const auto& c : cases)
        EXPECT_EQ(RewriteLoginPath(c.target, login, ticket), c.want) << c.target;
    EXPECT_EQ(d.size(), 32u);
}

TEST_F(LoginProxyTest, OtherRequestsAreRelayedWithStatusReasonAndFilteredHeaders) {
    struct Case {
        std::string method, target, upstream, want;
    } cases[] = {
        {"GET", "/r/chunked",
         "HTTP/1.1 418 Short And Stout\r\nX-Trace: abc\r\nTransfer-Encoding: chunked\r\n"
         "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nSet-Cookie: s=1\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "HTTP/1.0 418 Short And Stout\r\nX-Trace: abc\r\nSet-Cookie: s=1\r\n"
         "Content-Length: 11\r\nConnection: close\r\n\r\nhello world"},
        // A redirect reaches the client as it came; the proxy's own length wins.
        {"GET", "/r/moved?a=1",
         "HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/next\r\n"
         "CONTENT-LENGTH: 3\r\n\r\nabc",
         "HTTP/1.0 302 Found\r\nLocation: https://elsewhere.example/next\r\n"
         "Content-Length: 3\r\nConnection: close\r\n\r\nabc"},
        {"DELETE", "/r/empty-reason", "HTTP/1.1 200 \r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
    };
    // Each case routes its path, without the query, to a raw upstream answer for any method.
    for (const auto& c : cases) {
        std::string path = c.target.substr(0, c.target.find('?'));
        fake_->Route({{"method", "*"}, {"path", path}, {"raw_b64", test::Base64(c.upstream)}});
        std::string reply =
            Ask(c.method + " " + c.target + " HTTP/1.1\r\nHost: " + OwnHost() + "\r\n\r\n");
        // The chunked body "hello" + " world" is joined into 11 bytes. Transfer-Encoding,
        // Connection and Keep-Alive are dropped, and Content-Length and Connection: close are
        // added. The status line becomes HTTP/1.0 with its reason kept, and an empty reason
        // becomes OK.
        EXPECT_EQ(reply, c.want) << c.target;
        json last = fake_->Requests().back();
        EXPECT_EQ(last["method"], c.method);
        EXPECT_EQ(last["raw_path"], c.target);
        // The fake's request log shows that the client's Cookie was not passed on.
        EXPECT_EQ(test::LoggedHeader(last, "Cookie"), "");  // client headers stay behind
    }

    // "/uid.php" with another mode is no login: relayed as written, ticket kept.
    AuthProxyArm("erin@draskel.example", "ticket-erin");
    // With mode=check the request is relayed with its raw path unchanged, the fake answers 400
    // error=mode, and the armed ticket survives for the real login.
    const std::string check = "/uid.php?mode=check&login=x%2By&passw=p+q";
    std::string reply = Ask(Get(check));
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 400 Bad Request\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("Connection: close\r\n\r\nerror=mode\n")) << reply;
    EXPECT_EQ(fake_->Requests().back()["raw_path"], check);
    Ask(LoginReq("erin@draskel.example"));
    ExpectForwarded("erin@draskel.example", "ticket-erin");
    // Only the login's answer is examined for "rsid=".
    std::string log = test::LogText();
    // Only one response line is logged, the one for the login.
    size_t first = log.find("authproxy: ответ авторизатора");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("authproxy: ответ авторизатора", first + 1), std::string::npos);
}

TEST_F(LoginProxyTest, UnreachableServiceGives502) {
    // Nothing answers on that port, so both the login and the relayed request get 502, and the
    // ticket never shows in the log.
    Cfg().authBase = "https://127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
    AuthProxyArm("a@draskel.example", "ticket-a");
    EXPECT_EQ(Ask(LoginReq("a@draskel.example")), k502);
    EXPECT_EQ(Ask(Get("/news")), k502);
    std::string log = test::LogText();
    EXPECT_TRUE(Contains(log, "authproxy: авторизатор недоступен: нет связи с сервером")) << log;
    EXPECT_FALSE(Contains(log, "ticket-a"));
}

TEST_F(LoginProxyTest, MalformedRequestsAreClosedWithoutReply) {
    const std::string requests[] = {
        "NOSPACE\r\n\r\n",
        "GET @evil.example/uid.php HTTP/1.1\r\n\r\n",  // would name another host
        "GET http://evil.example/x HTTP/1.1\r\n\r\n",
        "GET\nX-Injected: 1 /x HTTP/1.1\r\n\r\n",  // a method that is no token
        "GET /x\x01y HTTP/1.1\r\n\r\n",
    };
    // Each malformed request line is closed without any reply, and nothing reaches the fake.
    for (const auto& r : requests) EXPECT_EQ(Ask(r), "") << r;
    EXPECT_TRUE(fake_->Requests().empty());
}

// The fake's own check of the client's login, asked directly.
TEST_F(LoginProxyTest, FakeServiceAcceptsOnlyALiveTicketWithItsDigest) {
    SetClientContext("vornik", "0123456789abcdef0123456789abcdef");
    std::string canon;
    ClearResult c = RequestClearance("demo@draskel.example", "draskel-demo", canon);
    ASSERT_TRUE(c.ok) << c.error;
    SessionResult s = RequestSession(c.device, true);
    ASSERT_TRUE(s.ok) << s.error;
    ASSERT_FALSE(s.ticket.empty());

    // This helper sends logins straight to the fake, without going through the proxy.
    auto ask = [&](const std::string& login, const std::string& ticket, const std::string& akey) {
        return HttpRequestRaw("GET",
                              fake_->Url("/uid.php?mode=login&login=" + UrlEncode(login) +
                                         "&passw=" + ticket + "&akey=" + akey),
                              15000);
    };
    const std::string other = "admin@draskel.example";
    struct Case {
        std::string login, ticket, akey;
        int status;
        std::string body;
    } cases[] = {
        {s.login, s.ticket, Akey(s.login, "x"), 403, "error=akey\n"},
        {other, s.ticket, Akey(other, s.ticket), 403, "error=login\n"},
        {s.login, "feedface", Akey(s.login, "feedface"), 403, "error=ticket\n"},
        {"DEMO@draskel.example", s.ticket, Akey("DEMO@draskel.example", s.ticket), 200, "rsid="},
        {s.login, s.ticket, Akey(s.login, s.ticket), 403, "error=ticket\n"},  // used
    };
    for (const auto& k : cases) {
        HttpRawResult r = ask(k.login, k.ticket, k.akey);
        EXPECT_EQ(r.status, k.status) << k.login << " " << k.akey;
        EXPECT_TRUE(r.body.starts_with(k.body)) << r.body;
    }
}

// A real HTTP client logs in through the proxy with a real session ticket.
TEST_F(LoginProxyTest, CurlLoginThroughTheProxyGetsAnRsid) {
    SetClientContext("vornik", "0123456789abcdef0123456789abcdef");
    std::string canon;
    ClearResult c = RequestClearance("demo@draskel.example", "draskel-demo", canon);
    ASSERT_TRUE(c.ok) << c.error;
    SessionResult s = RequestSession(c.device, true);
    ASSERT_TRUE(s.ok) << s.error;
    // The ticket is armed under the session's login. curl then sends a mixed-case login, a typed
    // password and a dummy akey, all of which the proxy has to replace.
    AuthProxyArm(s.login, s.ticket);

    const std::string url =
        "http://127.0.0.1:" + std::to_string(AuthProxyPort()) +
        "/uid.php?mode=login&login=Demo%40Draskel.example&passw=typed-secret&akey=0";
    auto curl = [&url](std::string& out) {
        return test::RunProgram({"curl", "-sS", "-i", "--noproxy", "*", "--max-time", "60", url},
                                &out);
    };
    std::string out;
    ASSERT_EQ(curl(out), 0);
    EXPECT_TRUE(out.starts_with("HTTP/1.0 200 OK\r\n")) << out;
    EXPECT_TRUE(Contains(out, "\r\nConnection: close\r\n")) << out;
    EXPECT_TRUE(Contains(out, "\r\n\r\nrsid=")) << out;
    json state = fake_->Control("GET", "/_ctl/auth/state");
    // The fake's state marks the forwarded ticket as used.
    EXPECT_EQ(state["tickets"][s.ticket]["used"], true);

    std::string log = test::LogText();
    // The fake's answer held one rsid pair, so the log reports x1.
    EXPECT_TRUE(Contains(log, "authproxy: ответ авторизатора HTTP 200, rsid= x1")) << log;
    EXPECT_FALSE(Contains(log, s.ticket));

    // A second login gets 403 because no ticket is armed any more.
    ASSERT_EQ(curl(out), 0);  // the ticket served its one sign-in
    EXPECT_TRUE(out.starts_with("HTTP/1.0 403 Forbidden\r\n")) << out;
}

TEST(ClientRamblerProxy, PointsTheLoginServiceAtTheProxy) {
    test::TempDir dir;
    LogInit(dir.path());
    const std::wstring path = dir / L"ClientConfig.xml";
    // This is the exact replacement block for port 8455: CRLF line ends, with Address padded by 10
    // spaces and Port by 13.
    const std::string block = "<Rambler>\r\n  <Address" + std::string(10, ' ') +
                              "Value=\"127.0.0.1\" />\r\n  <Port" + std::string(13, ' ') +
                              "Value=\"8455\" />\r\n</Rambler>";
    struct Case {
        const char* name;
        std::string before, after;
    } cases[] = {
        {"foreign service replaced, the rest kept byte for byte",
         "<?xml version=\"1.0\"?>\n<Config>\n<Rambler>\n <Address Value=\"auth.example\"/>\n"
         " <Port Value=\"80\"/>\n</Rambler>\n<Address Value=\"x\"/>\n</Config>\n",
         "<?xml version=\"1.0\"?>\n<Config>\n" + block + "\n<Address Value=\"x\"/>\n</Config>\n"},
        {"right address, other port",
         "<C><Rambler><Address Value=\"127.0.0.1\"/><Port Value=\"9000\"/></Rambler></C>",
         "<C>" + block + "</C>"},
        {"no element: appended", "<Config>\r\n</Config>",
         "<Config>\r\n</Config>\r\n" + block + "\r\n"},
        {"closing tag first is no element", "</Rambler><Rambler>",
         "</Rambler><Rambler>\r\n" + block + "\r\n"},
        {"empty file", "", "\r\n" + block + "\r\n"},
    };
    // Each layout is rewritten, and the test expects the exact text shown in its case.
    for (const auto& c : cases) {
        test::WriteFile(path, c.before);
        EXPECT_TRUE(EnsureClientRamblerProxy(path, 8455)) << c.name;
        EXPECT_EQ(test::ReadFile(path), c.after) << c.name;
    }
    EXPECT_TRUE(Contains(test::LogText(),
                         "ClientConfig.xml: вход клиента направлен на 127.0.0.1:8455 (ok)"));

    // With the temporary file blocked any write fails, so success here means
    // the file was left alone: already right (in any layout), neither
    // written nor logged.
    ASSERT_TRUE(EnsureDir(path + L".tmp"));
    const std::string right =
        "<X>\n<Rambler><Port Value=\"8455\"/><Address Value=\"127.0.0.1\"/></Rambler>\n</X>";
    test::WriteFile(path, right);
    std::string logBefore = test::LogText();
    // An element that is already right, even with Port before Address, returns true without a
    // write or a log line.
    EXPECT_TRUE(EnsureClientRamblerProxy(path, 8455));
    EXPECT_EQ(test::ReadFile(path), right);
    EXPECT_EQ(test::LogText(), logBefore);

    test::WriteFile(path, "<Config/>");
    // This file needs the block, but the write is blocked, so the call returns false, leaves the
    // file unchanged and logs the write-error variant.
    EXPECT_FALSE(EnsureClientRamblerProxy(path, 8455));
    EXPECT_EQ(test::ReadFile(path), "<Config/>");
    EXPECT_TRUE(
        Contains(test::LogText(),
                 "ClientConfig.xml: вход клиента направлен на 127.0.0.1:8455 (ошибка записи)"));

    // A file that cannot be read returns false and logs that it was not read.
    EXPECT_FALSE(EnsureClientRamblerProxy(dir / L"missing.xml", 8455));
    EXPECT_TRUE(Contains(test::LogText(), "ClientConfig.xml не прочитан"));
    LogResetForTest();
}

}  // namespace
}  // namespace dkl
