// The HTTPS client against the fake service over real TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "net/http.h"
#include "net/http_transport.h"
#include "net/tls_roots.h"
#include "support/fake_https.h"
#include "support/http_fixture.h"
#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

// Passed to posix_spawnp so the spawned SOCKS server gets this process's environment.
extern char** environ;

namespace dkl {
namespace {

using nlohmann::json;
using test::FakeHttps;
using test::FakeOptions;
using test::FakePattern;
using test::NoPlugins;
using test::TempDir;
using test::Untrusted;

// A loopback port with nothing listening on it.
int ClosedPort() {
    // Binding to port 0 lets the system pick a free loopback port. The socket is closed without
    // ever listening, so connections to the returned port are refused.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Adds a temporary folder, files_, for download targets and trust-store files on top of
// test::HttpFixture.
class Http : public test::HttpFixture {
  protected:
    TempDir files_;
};

// 8388608 is 8 × 1024 × 1024, the largest body accepted. One byte more gives status 0, the
// too-large text and an empty body rather than a truncated one.
TEST_F(Http, BodyCapIsEightMebibytes) {
    FakeHttps fake(NoPlugins());
    for (auto [size, whole] : {std::pair<int, bool>{8388608, true}, {8388609, false}}) {
        fake.Route({{"path", "/big"}, {"size", size}});
        HttpResult r = HttpRequest("GET", fake.Url("/big"), "", "", kTimeout);
        if (whole) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.body.size(), static_cast<size_t>(size));
            EXPECT_TRUE(r.body == FakePattern(0, size)) << "body differs";
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.error, "слишком большой ответ");
            EXPECT_EQ(r.body, "");
        }
    }
}

// A smaller cap for one request. With a declared length the body is refused
// before it is read; without one (read to the close) while it is read.
TEST_F(Http, PerRequestBodyCap) {
    FakeHttps fake(NoPlugins());
    constexpr size_t kCap = 1000;
    // Tries the cap with both framings: the fake's declared length, and a raw response with
    // Connection: close and no length, which is read until the connection ends.
    for (bool declared : {true, false}) {
        for (size_t size : {kCap, kCap + 1}) {
            std::string name = (declared ? "declared " : "to the close ") + std::to_string(size);
            if (declared) {
                fake.Route({{"path", "/capped"}, {"size", size}});
            } else {
                std::string raw =
                    "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + FakePattern(0, size);
                fake.Route({{"path", "/capped"}, {"raw_b64", test::Base64(raw)}});
            }
            // The last argument lowers the limit for this call only. Sizes 1000 and 1001 sit on
            // each side of it.
            HttpResult r = HttpRequest("GET", fake.Url("/capped"), "", "", kTimeout, kCap);
            if (size <= kCap) {
                EXPECT_EQ(r.status, 200) << name;
                EXPECT_EQ(r.error, "") << name;
                EXPECT_TRUE(r.body == FakePattern(0, size)) << name;
            } else {
                EXPECT_EQ(r.status, 0) << name;
                EXPECT_EQ(r.error, "слишком большой ответ") << name;
                EXPECT_EQ(r.body, "") << name;
            }
        }
    }
}

TEST_F(Http, PlainHttpRefusedWithoutTraffic) {
    FakeHttps fake(NoPlugins());
    fake.Route({{"path", "/plain"}, {"body", "plain ok"}});
    HttpResult r = HttpRequest("GET", fake.HttpUrl("/plain"), "", "", kTimeout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "разрешён только HTTPS");
    HttpRawResult raw = HttpRequestRaw("GET", fake.HttpUrl("/plain"), kTimeout);
    EXPECT_EQ(raw.error, "разрешён только HTTPS");
    std::atomic<bool> cancel{false};
    HttpResult d =
        HttpDownload(fake.HttpUrl("/plain"), files_ / L"p.bin", nullptr, cancel, kTimeout);
    EXPECT_EQ(d.error, "разрешён только HTTPS");
    EXPECT_EQ(fake.Connections(), 0);

    // Once plain http is allowed, the same URL goes through.
    HttpAllowPlainHttp(true);
    r = HttpRequest("GET", fake.HttpUrl("/plain"), "", "", kTimeout);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "plain ok");
}

// Each string is rejected as an address with no network use: empty, no scheme, no host, a scheme
// that is not https, a port above 65535, a space in the host, or a scheme-relative URL.
TEST_F(Http, MalformedAddresses) {
    for (const char* url :
         {"", "not a url", "https://", "ftp://127.0.0.1/x", "https://127.0.0.1:99999/x",
          "https://exa mple.example/", "//127.0.0.1/x"}) {
        HttpResult r = HttpRequest("GET", url, "", "", kTimeout);
        EXPECT_EQ(r.status, 0) << url;
        EXPECT_EQ(r.error, "неверный адрес") << url;
    }
}

TEST_F(Http, ConnectionFailuresAndTimeouts) {
    // A refused connection and a name that cannot resolve (the .invalid domain never resolves)
    // both give the same connection-failure text.
    HttpResult closed = HttpRequest(
        "GET", "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/", "", "", kTimeout);
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.error, "нет связи с сервером");
    HttpResult noName = HttpRequest("GET", "https://no-such-host.invalid/", "", "", kTimeout);
    EXPECT_EQ(noName.error, "нет связи с сервером");

    FakeHttps fake(NoPlugins());
    // Silent before the answer: the send fails with the time-out text.
    fake.Route({{"path", "/slow"}, {"delay_ms", 8000}, {"body", "late"}});
    // A 1000 ms limit against an 8 s delay before the answer.
    HttpResult slow = HttpRequest("GET", fake.Url("/slow"), "", "", 1000);
    EXPECT_EQ(slow.status, 0);
    EXPECT_EQ(slow.error, "сервер не отвечает (таймаут)");
    // Silent in the middle of the body: a failed read.
    fake.Route({{"path", "/stall"}, {"size", 200000}, {"stall_after", 70000}, {"stall_ms", 8000}});
    HttpResult stall = HttpRequest("GET", fake.Url("/stall"), "", "", 1000);
    EXPECT_EQ(stall.status, 0);
    // After 70000 bytes the fake pauses for 8 s, far past the 1000 ms limit. This is reported as a
    // read error with a code, not as the time-out text used before the answer.
    EXPECT_EQ(stall.error, "чтение: ошибка 28");
    // Cut off in the middle of the body.
    fake.Route({{"path", "/drop"}, {"size", 200000}, {"drop_after", 1000}});
    HttpResult drop = HttpRequest("GET", fake.Url("/drop"), "", "", kTimeout);
    EXPECT_EQ(drop.status, 0);
    // Only the prefix is checked, since the code that follows it depends on how the stack notices
    // the cut.
    EXPECT_EQ(drop.error.rfind("чтение: ошибка ", 0), 0u) << drop.error;
}

TEST_F(Http, TimeoutMeansSilenceNotTotalTime) {
    FakeHttps fake(NoPlugins());
    // About 2.4 s in all, never silent for 1 s.
    fake.Route(
        {{"path", "/trickle"}, {"size", 16 * 1024}, {"chunk_size", 1024}, {"chunk_delay_ms", 150}});
    // 16 chunks of 1 KiB, 150 ms apart, take 16 × 150 = 2400 ms. A 1000 ms limit on silence lets
    // that finish, while a limit on total time would not.
    HttpResult r = HttpRequest("GET", fake.Url("/trickle"), "", "", 1000);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 16u * 1024u);
}

TEST_F(Http, EnvironmentProxyIsIgnored) {
    FakeHttps fake(NoPlugins());
    fake.Route({{"path", "/direct"}, {"body", "direct"}});
    std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    // Every usual proxy variable points at a closed port, so if either call honoured one, the
    // request would fail instead of reaching the fake directly.
    for (const char* n : names) ::setenv(n, dead.c_str(), 1);
    HttpResult r = HttpRequest("GET", fake.Url("/direct"), "", "", kTimeout);
    HttpRawResult raw = HttpRequestRaw("GET", fake.Url("/direct"), kTimeout);
    // Removed right after the two requests, before the checks, so later tests run without them.
    for (const char* n : names) ::unsetenv(n);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "direct");
    EXPECT_EQ(raw.status, 200);
}

// The bridge refuses to start here only when the process has no descriptor
// left for its listener: a child process runs the request with every
// descriptor below its limit taken.
TEST_F(Http, SocksConfiguredButBridgeUnavailable) {
    FakeHttps fake(NoPlugins());
    // Any configured SOCKS proxy makes the client start its local bridge first. With no descriptor
    // free, that step is where the request must fail.
    Cfg().socksProxy = "127.0.0.1:1";
    std::string url = fake.Url("/never");
    // The block runs in a death-test child, so the descriptor exhaustion and the lowered
    // RLIMIT_NOFILE stay out of this process. The limit is set just above the highest open
    // descriptor and /dev/null is opened until open fails. The child reports through its exit code
    // and prints what it got to stderr on a mismatch.
    EXPECT_EXIT(
        {
            rlimit lim{};
            getrlimit(RLIMIT_NOFILE, &lim);
            int highest = 0;
            for (int fd = 0; fd < 4096; ++fd)
                if (fcntl(fd, F_GETFD) != -1) highest = fd;
            lim.rlim_cur = static_cast<rlim_t>(highest + 1);
            setrlimit(RLIMIT_NOFILE, &lim);
            while (open("/dev/null", O_RDONLY) >= 0) {  // fill the gaps below the limit
            }
            HttpResult r = HttpRequest("GET", url, "", "", kTimeout);
            bool ok = r.status == 0 && r.error == "SOCKS-прокси недоступен (127.0.0.1:1)";
            if (!ok) fprintf(stderr, "got %d [%s]\n", r.status, r.error.c_str());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Neither the child nor this process opened a connection to the fake.
    EXPECT_EQ(fake.Connections(), 0);
}

// Runs a real SOCKS server on a free port, sends a request through it, then checks a vanished
// proxy and the bypass for dotless names.
TEST_F(Http, SocksProxyCarriesTheRequest) {
    FakeHttps fake(NoPlugins());
    fake.Route({{"path", "/via"}, {"body", "through socks"}});
    int socksPort = ClosedPort();
    pid_t pid = 0;
    {
        std::string port = std::to_string(socksPort);
        const char* argv[] = {"microsocks", "-i", "127.0.0.1", "-p", port.c_str(), nullptr};
        ASSERT_EQ(
            posix_spawnp(&pid, "microsocks", nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
    }
    // Stops and reaps the child on every exit path from the test, including a failed ASSERT after
    // this point.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    Cfg().socksProxy = "127.0.0.1:" + std::to_string(socksPort);
    HttpResult r;
    // Up to 50 tries 100 ms apart, about 5 s, stopping at the first 200.
    for (int attempt = 0; attempt < 50; ++attempt) {  // until microsocks listens
        r = HttpRequest("GET", fake.Url("/via"), "", "", kTimeout);
        if (r.status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "through socks");
    // This log line shows the request actually went through the bridge and not directly to the
    // fake.
    EXPECT_NE(LogText().find("socks-bridge: 127.0.0.1:"), std::string::npos);

    // A SOCKS proxy that is gone: the bridge answers, the tunnel does not open.
    Cfg().socksProxy = "127.0.0.1:" + std::to_string(ClosedPort());
    // The failure happens when the tunnel cannot open, and it is reported like any unreachable
    // server.
    HttpResult gone = HttpRequest("GET", fake.Url("/via"), "", "", kTimeout);
    EXPECT_EQ(gone.status, 0);
    EXPECT_EQ(gone.error, "нет связи с сервером");
    // Names without a dot bypass the proxy.
    HttpResult local = HttpRequest(
        "GET", "https://localhost:" + std::to_string(fake.port()) + "/via", "", "", kTimeout);
    EXPECT_EQ(local.status, 200) << local.error;
}

// HttpRequestRaw returns the redirect itself: its status, reason text, body and header block. The
// block has no status line, each line ends with CRLF, and the closing blank line is dropped.
TEST_F(Http, RawRequestKeepsRedirectsAndHeaders) {
    FakeHttps fake(NoPlugins());
    fake.Route({{"path", "/target"}, {"body", "arrived"}});
    fake.Route({{"path", "/moved"},
                {"status", 302},
                {"reason", "Found It"},
                {"redirect", "/target"},
                {"headers", {{"X-One", "1"}, {"Set-Cookie", "a=b"}}},
                {"body", "see target"}});
    HttpRawResult raw = HttpRequestRaw("GET", fake.Url("/moved"), kTimeout);
    EXPECT_EQ(raw.status, 302);
    EXPECT_EQ(raw.statusText, "Found It");
    EXPECT_EQ(raw.body, "see target");
    EXPECT_EQ(raw.error, "");
    // rfind at position 0 matches "HTTP/" only as a prefix. npos means the block does not start
    // with a status line.
    EXPECT_EQ(raw.headers.rfind("HTTP/", 0), std::string::npos) << "status line kept";
    EXPECT_NE(raw.headers.find("Location: /target\r\n"), std::string::npos) << raw.headers;
    EXPECT_NE(raw.headers.find("X-One: 1\r\n"), std::string::npos);
    ASSERT_GE(raw.headers.size(), 2u);
    EXPECT_EQ(raw.headers.substr(raw.headers.size() - 2), "\r\n");
    EXPECT_NE(raw.headers.substr(raw.headers.size() - 4), "\r\n\r\n");
    // The plain request follows the redirect, and sends no cookie it was given.
    HttpResult followed = HttpRequest("GET", fake.Url("/moved"), "", "", kTimeout);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "arrived");
    json log = fake.Requests();
    // Three entries: the raw request, the plain request, and the plain request's follow-up to
    // /target.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["path"], "/moved");
    EXPECT_EQ(log[1]["path"], "/moved");
    EXPECT_EQ(log[2]["path"], "/target");
    // The raw request sends no Accept header, unlike HttpRequest, which sends application/json.
    EXPECT_EQ(test::LoggedHeader(log[0], "Accept"), "");

    // Bare LF line ends from a sloppy server still come out as CRLF lines.
    fake.Route(
        {{"path", "/lf"},
         {"raw_b64", "SFRUUC8xLjEgMjAwIE9LCkEtSGVhZGVyOiB4CkNvbnRlbnQtTGVuZ3RoOiAyCgpoaQ=="}});
    // Content-Length still frames the body here, so exactly the two declared bytes come back.
    HttpRawResult lf = HttpRequestRaw("GET", fake.Url("/lf"), kTimeout);
    EXPECT_EQ(lf.status, 200);
    EXPECT_EQ(lf.statusText, "OK");
    EXPECT_EQ(lf.headers, "A-Header: x\r\nContent-Length: 2\r\n");
    EXPECT_EQ(lf.body, "hi");
}

// A request that sends something never follows a redirect to another
// origin (the same server under another name counts as another origin):
// the launcher used to POST a whole report wherever a 307 pointed and call
// it sent. Within the origin it is followed; downloads may go to other
// HTTPS origins but never down to plain http.
TEST_F(Http, UploadsStayWithTheirOriginAndRedirectsStayOnHttps) {
    FakeHttps fake(NoPlugins());
    // The same server under the name localhost, which counts as a different origin from fake.Url's
    // address.
    const std::string other = "https://localhost:" + std::to_string(fake.port());
    // For each redirect code the POST must fail with the cancelled-upload text. The log must hold
    // only /upload, which shows the body never went to /stolen.
    for (int code : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(code);
        // Each code starts from an empty request log, so the size check counts only this code's
        // requests.
        fake.Reset();
        fake.Route({{"method", "POST"},
                    {"path", "/upload"},
                    {"status", code},
                    {"redirect", other + "/stolen"}});
        fake.Route({{"method", "*"}, {"path", "/stolen"}, {"body", "thanks"}});
        HttpResult r = HttpRequest("POST", fake.Url("/upload"), "the whole report",
                                   "application/octet-stream", kTimeout);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.error, "сервер перенаправил отправку на другой адрес — отправка отменена");
        const json log = fake.Requests();
        ASSERT_EQ(log.size(), 1u) << log.dump();
        EXPECT_EQ(log[0]["path"], "/upload");
    }

    // Within the origin: 308 sends the body again, 303 fetches the answer.
    fake.Reset();
    // "here" is relative, so it resolves to /here on the same origin.
    fake.Route({{"method", "POST"}, {"path", "/moved"}, {"status", 308}, {"redirect", "here"}});
    fake.Route({{"method", "POST"}, {"path", "/here"}, {"body", "stored"}});
    fake.Route({{"method", "POST"}, {"path", "/seeother"}, {"status", 303}, {"redirect", "/done"}});
    fake.Route({{"path", "/done"}, {"body", "done"}});
    // 308 keeps the method and the body: log[1] is a POST to /here carrying the 7-byte "payload".
    // 303 becomes a GET to /done.
    HttpResult r = HttpRequest("POST", fake.Url("/moved"), "payload", "text/plain", kTimeout);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "stored");
    r = HttpRequest("POST", fake.Url("/seeother"), "payload", "text/plain", kTimeout);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "done");
    json log = fake.Requests();
    // Four entries in order: /moved, /here, /seeother, /done.
    ASSERT_EQ(log.size(), 4u) << log.dump();
    EXPECT_EQ(log[1]["method"], "POST");
    EXPECT_EQ(log[1]["path"], "/here");
    EXPECT_EQ(log[1]["body_len"], 7);
    EXPECT_EQ(log[3]["method"], "GET");
    EXPECT_EQ(log[3]["path"], "/done");

    // A GET may follow to another HTTPS origin, never to plain http, even
    // where plain http is allowed.
    fake.Reset();
    fake.Route({{"path", "/dl"}, {"redirect", other + "/file"}});
    fake.Route({{"path", "/file"}, {"body", "data"}});
    fake.Route({{"path", "/down"}, {"redirect", fake.HttpUrl("/file")}});
    r = HttpRequest("GET", fake.Url("/dl"), "", "", kTimeout);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "data");
    HttpAllowPlainHttp(true);
    // Even with plain http now allowed, a redirect from https down to http is followed by neither
    // call, and neither ends with a 200.
    r = HttpRequest("GET", fake.Url("/down"), "", "", kTimeout);
    EXPECT_NE(r.status, 200);
    std::atomic<bool> cancel{false};
    r = HttpDownload(fake.Url("/down"), files_ / L"f.bin", {}, cancel, kTimeout);
    EXPECT_NE(r.status, 200);
    log = fake.Requests();
    for (const json& e : log) EXPECT_TRUE(e["tls"].get<bool>()) << e.dump();
}

// The caller's Authorization and Cookie headers go to the host they were
// meant for and never on to another one a redirect names.
TEST_F(Http, CredentialHeadersAreNotForwardedToAnotherHost) {
    namespace hp = http_platform;
    // A minimal Sink for hp::Perform that records the status from OnResponse, appends each data
    // chunk to body, and returns true from both.
    struct Collect : hp::Sink {
        int status = 0;
        std::string body;
        bool OnResponse(int st, const std::string&, const std::string&) override {
            status = st;
            return true;
        }
        bool OnData(const char* d, size_t n) override {
            body.append(d, n);
            return true;
        }
    };
    FakeHttps fake(NoPlugins());
    const std::string other = "https://localhost:" + std::to_string(fake.port());
    // /same redirects within the host. /away redirects to localhost, which counts as another host.
    for (const char* path : {"/same", "/away"}) {
        SCOPED_TRACE(path);
        fake.Reset();
        fake.Route({{"path", "/same"}, {"redirect", "/landing"}});
        fake.Route({{"path", "/away"}, {"redirect", other + "/landing"}});
        fake.Route({{"path", "/landing"}, {"body", "here"}});
        // The request is built by hand so that caller headers can be set. CrackUrl must fill
        // req.parts from the URL before Perform runs.
        hp::Request req;
        req.method = "GET";
        req.url = fake.Url(path);
        ASSERT_TRUE(hp::CrackUrl(req.url, req.parts));
        req.ua = "t";
        req.timeoutMs = kTimeout;
        req.headers = "Authorization: Bearer s3cr3t-t0ken\r\nCookie: sid=abc123\r\n";
        Collect sink;
        const hp::Outcome o = hp::Perform(req, sink);
        EXPECT_TRUE(o.responded);
        EXPECT_EQ(sink.status, 200);
        EXPECT_EQ(sink.body, "here");
        const json log = fake.Requests();
        // Two entries: the first request and the one sent after the redirect.
        ASSERT_EQ(log.size(), 2u) << log.dump();
        EXPECT_EQ(test::LoggedHeader(log[0], "Authorization"), "Bearer s3cr3t-t0ken");
        const bool sameHost = std::string(path) == "/same";
        // Both credential headers survive the same-host redirect and are dropped on the cross-host
        // one.
        EXPECT_EQ(test::LoggedHeader(log[1], "Authorization"),
                  sameHost ? "Bearer s3cr3t-t0ken" : "");
        EXPECT_EQ(test::LoggedHeader(log[1], "Cookie"), sameHost ? "sid=abc123" : "");
    }
}

class HttpDownloadTest : public Http {};

// Each case starts with `have` correct bytes on disk and a server that honours Range or ignores
// it, and must end with the whole 700000-byte file. With 1000 bytes and a range-aware server, the
// call gets 206, first reports 0, and its progress sums to 699000. When the server ignores Range,
// the full 700000 arrives with a 200. When the file is already whole, nothing is transferred and
// the call still reports 200.
TEST_F(HttpDownloadTest, ResumeRules) {
    constexpr int kTotal = 700000;
    struct Case {
        const char* name;
        int have;  // bytes on disk before
        bool serverRange;
        int status;
        bool firstProgressZero;
        uint64_t increments;  // sum of progress calls
    } cases[] = {
        {"fresh", 0, true, 200, false, kTotal},
        {"206 appends", 1000, true, 206, true, kTotal - 1000},
        {"200 restarts", 1000, false, 200, false, kTotal},
        {"416 complete", kTotal, true, 200, false, 0},
    };
    FakeHttps fake(NoPlugins());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.Reset();
        fake.Route({{"path", "/blob"}, {"size", kTotal}, {"range", c.serverRange}});
        // Each case gets its own file under dl/. The fresh case writes nothing first, so the
        // download has to create that folder itself.
        std::wstring path = files_ / (L"dl/" + Widen(c.name) + L".bin");
        if (c.have > 0) test::WriteFile(path, FakePattern(0, c.have));
        std::vector<uint64_t> calls;
        std::atomic<bool> cancel{false};
        HttpResult r = HttpDownload(
            fake.Url("/blob"), path, [&calls](uint64_t n) { calls.push_back(n); }, cancel,
            kTimeout);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(test::ReadFile(path) == FakePattern(0, kTotal)) << "file content";
        uint64_t sum = 0;
        for (uint64_t n : calls) sum += n;
        EXPECT_EQ(sum, c.increments);
        if (c.firstProgressZero) {
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls[0], 0u);
        } else if (!calls.empty()) {
            EXPECT_NE(calls[0], 0u);
        }
        // No progress call reports more than 262144 bytes (256 KiB).
        for (uint64_t n : calls) EXPECT_LE(n, 262144u);
        json log = fake.Requests();
        // Exactly one request per case: a call never retries within itself.
        ASSERT_EQ(log.size(), 1u);
        // Range is sent exactly when a partial file exists and starts at its size, for example
        // "bytes=1000-".
        EXPECT_EQ(test::LoggedHeader(log[0], "Range"),
                  c.have > 0 ? "bytes=" + std::to_string(c.have) + "-" : std::string());
    }
}

// A 404 neither changes an existing partial file nor creates a new one, and the error text is
// "HTTP 404". Parent folders are still made before the status is known.
TEST_F(HttpDownloadTest, ErrorStatusLeavesFileUntouched) {
    FakeHttps fake(NoPlugins());
    std::wstring partial = files_ / L"partial.bin";
    test::WriteFile(partial, "half");
    std::atomic<bool> cancel{false};
    HttpResult r = HttpDownload(fake.Url("/missing"), partial, nullptr, cancel, kTimeout);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error, "HTTP 404");
    EXPECT_EQ(test::ReadFile(partial), "half");
    std::wstring fresh = files_ / L"sub/dir/fresh.bin";
    r = HttpDownload(fake.Url("/missing"), fresh, nullptr, cancel, kTimeout);
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(PathExists(fresh));
    EXPECT_TRUE(IsDirectory(files_ / L"sub/dir")) << "parent folders are made first";
}

TEST_F(HttpDownloadTest, CancelKeepsPartialFileForResume) {
    constexpr int kTotal = 3 << 20;
    FakeHttps fake(NoPlugins());
    fake.Route({{"path", "/big"}, {"size", kTotal}, {"range", true}});
    std::wstring path = files_ / L"big.bin";
    std::atomic<bool> cancel{false};
    uint64_t got = 0;
    // The callback sets cancel on the first chunk it reports, so the transfer stops after that
    // chunk.
    HttpResult r = HttpDownload(
        fake.Url("/big"), path,
        [&](uint64_t n) {
            got += n;
            cancel = true;  // after the first chunk
        },
        cancel, kTimeout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "отменено");
    std::string part = test::ReadFile(path);
    // got adds up only the reported bytes, so equality shows no byte reached the file without
    // being reported.
    EXPECT_EQ(part.size(), got);
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), static_cast<size_t>(kTotal));
    EXPECT_TRUE(part == FakePattern(0, part.size()));

    cancel = false;
    // The second call finds the prefix on disk, asks for the rest, and gets 206 for the remainder
    // of the 3 MiB.
    r = HttpDownload(fake.Url("/big"), path, nullptr, cancel, kTimeout);
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(test::ReadFile(path) == FakePattern(0, kTotal));

    // A flag set before the transfer stops it at the first read.
    std::wstring other = files_ / L"other.bin";
    cancel = true;
    r = HttpDownload(fake.Url("/big"), other, nullptr, cancel, kTimeout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "отменено");
}

TEST_F(HttpDownloadTest, FailuresMidTransferKeepTheBytes) {
    FakeHttps fake(NoPlugins());
    // The connection is dropped after 100000 of 500000 bytes. The download fails but keeps those
    // bytes for a later resume.
    fake.Route({{"path", "/drop"}, {"size", 500000}, {"drop_after", 100000}, {"range", true}});
    std::wstring path = files_ / L"drop.bin";
    std::atomic<bool> cancel{false};
    HttpResult r = HttpDownload(fake.Url("/drop"), path, nullptr, cancel, kTimeout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error.rfind("загрузка: ошибка ", 0), 0u) << r.error;
    EXPECT_TRUE(test::ReadFile(path) == FakePattern(0, 100000));

    fake.Route({{"path", "/stall"}, {"size", 500000}, {"stall_after", 100000}, {"stall_ms", 8000}});
    // A pause of 8 s after 100000 bytes, against a 1000 ms silence limit, also ends with the
    // 100000 bytes kept.
    r = HttpDownload(fake.Url("/stall"), files_ / L"stall.bin", nullptr, cancel, 1000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "загрузка: ошибка 28");
    EXPECT_EQ(test::ReadFile(files_ / L"stall.bin").size(), 100000u);

    // The target cannot be written: a folder stands in its place.
    fake.Route({{"path", "/ok"}, {"body", "data"}});
    // A folder sits where the file should go, so opening it for writing fails and the error text
    // carries the errno value.
    EnsureDir(files_ / L"taken");
    r = HttpDownload(fake.Url("/ok"), files_ / L"taken", nullptr, cancel, kTimeout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "запись файла: ошибка 21");  // EISDIR
}

TEST(HttpLastErr, FormatAndCut) {
    std::string shortText = LastErr("запрос");
    EXPECT_EQ(shortText.rfind("запрос: ошибка ", 0), 0u);
    // 95 bytes at most, and never half a character.
    std::string longText = LastErr(std::string(60, 'x').append("ёёёёёёёёёёёёёёёё").c_str());
    EXPECT_LE(longText.size(), 95u);
    EXPECT_EQ(longText.size() % 2, 0u) << "60 ASCII bytes and whole two-byte letters";
}

// --- the launcher's own certificate check over real TLS ---

// A trust store that cannot be read is a failure of the platform's roots
// like any refused chain: the request is retried with the launcher's own.
TEST_F(Http, UnreadableTrustStoreRetriesWithOwnRoots) {
    test::WriteFile(files_ / L"garbage.pem", "not a certificate");
    struct Case {
        const char* name;
        std::wstring caFile;
    } cases[] = {
        {"missing file", files_ / L"missing.pem"},
        {"not certificates", files_ / L"garbage.pem"},
    };
    // Each case points SSL_CERT_FILE at a trust store the platform stack cannot use and installs
    // the fake's CA as the launcher's own root. The request must still succeed on the retry and
    // leave own-roots mode sticky. ResetTlsModeForTest clears the sticky state left by the
    // previous case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTlsModeForTest();
        FakeHttps fake(Untrusted());
        fake.Route({{"path", "/x"}, {"body", "trusted by us"}});
        SetOwnRootsForTest({fake.CaDer()});
        ::setenv("SSL_CERT_FILE", Narrow(c.caFile).c_str(), 1);
        HttpResult r = HttpRequest("GET", fake.Url("/x"), "", "", kTimeout);
        ::unsetenv("SSL_CERT_FILE");
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.body, "trusted by us");
        EXPECT_TRUE(TlsOwnRootsSticky());
    }
}

// Every case must fail with the generic certificate text, log exactly one line with the reason,
// add neither the retry-failed line nor the first-own-roots line, leave own-roots mode off, and
// let no request through. "foreign root" is forced mode with no own roots, where the system store
// trusts the fake. "unknown root" has no store that knows the chain. "wrong host" installs the
// fake's root as an own root, but the certificate names only other.example, not 127.0.0.1.
TEST_F(Http, OwnCheckRefusals) {
    struct Case {
        const char* name;
        bool trustCa;          // the platform trust store knows the fake's root
        std::string names;     // server certificate names
        bool installFakeRoot;  // the fake's root stands in for a built-in one
        bool forced;           // DK_TLS_OWN_ROOTS set
        std::string reason;
    } cases[] = {
        // Trusted by the system, but not one of ours: refused in own-roots mode.
        {"foreign root", true, "DNS:localhost,IP:127.0.0.1", false, true, "чужой корень"},
        // Nothing the check knows signs the chain the server sent.
        {"unknown root", false, "DNS:localhost,IP:127.0.0.1", false, false, "цепочка: 0x10000"},
        {"wrong host", false, "DNS:other.example", true, false, "политика SSL: 0x800b010f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTlsModeForTest();
        // Each case logs to its own folder, so the Count checks below see only this case's lines.
        LogInit(logDir_ / Widen(c.name));
        ::unsetenv("SSL_CERT_FILE");
        // Set to an empty string, the variable still forces own-roots mode, as the single
        // connection expected for this case shows.
        if (c.forced) ::setenv("DK_TLS_OWN_ROOTS", "", 1);
        FakeOptions o = NoPlugins();
        o.trustCa = c.trustCa;
        o.names = c.names;
        FakeHttps fake(o);
        fake.Route({{"path", "/x"}, {"body", "should not arrive"}});
        SetOwnRootsForTest(c.installFakeRoot ? std::vector<std::string>{fake.CaDer()}
                                             : std::vector<std::string>{});
        HttpResult r = HttpRequest("GET", fake.Url("/x"), "", "", kTimeout);
        ::unsetenv("DK_TLS_OWN_ROOTS");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.error, "сертификат сервера не прошёл проверку");
        EXPECT_EQ(r.body, "");
        std::string log = LogText();
        EXPECT_EQ(Count(log, "TLS: сертификат 127.0.0.1 не прошёл проверку (" + c.reason +
                                 ") — запрос прерван"),
                  1u)
            << log;
        EXPECT_EQ(Count(log, "повтор с корнями лаунчера не удался"), 0u)
            << "the check already said why";
        EXPECT_EQ(Count(log, kFirstOwnRootsLine), 0u);
        EXPECT_FALSE(TlsOwnRootsSticky());
        // The handshake was refused before any HTTP exchange, so the fake's handler logged no
        // request.
        EXPECT_EQ(fake.Requests().size(), 0u);
        // Forced mode never falls back; otherwise one platform attempt and one retry.
        EXPECT_EQ(fake.Connections(), c.forced ? 1 : 2);
    }
}

}  // namespace
}  // namespace dkl
