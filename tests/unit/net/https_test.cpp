// The HTTPS client over the platform's stack (libcurl here, WinHTTP on
// Windows) against the fake services: the exchange itself, the launcher's
// own certificate check, and connection reuse.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http.h"
#include "net/http_transport.h"
#include "net/tls_roots.h"
#include "support/fake_https.h"
#include "support/http_fixture.h"
#include "support/test_support.h"

namespace dkl {
namespace {

using nlohmann::json;
using test::FakeHttps;
using test::FakeOptions;
using test::NoPlugins;
using test::Untrusted;

class Http : public test::HttpFixture {};

TEST_F(Http, RequestSendsHeadersBodyAndUserAgent) {
    FakeHttps fake(NoPlugins());
    fake.Route({{"method", "POST"}, {"path", "/api"}, {"status", 201}, {"body", "{\"ok\":true}"}});
    HttpResult r =
        HttpRequest("POST", fake.Url("/api?x=1"), "{\"a\":1}", "application/json", kTimeout);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(r.error, "");
    json log = fake.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["raw_path"], "/api?x=1");
    EXPECT_EQ(test::LoggedHeader(log[0], "Accept"), "application/json");
    EXPECT_EQ(test::LoggedHeader(log[0], "Content-Type"), "application/json");
    EXPECT_EQ(test::LoggedHeader(log[0], "User-Agent"), "DKLauncher/0.1.0");
    EXPECT_EQ(test::LoggedHeader(log[0], "Expect"), "");
    EXPECT_EQ(log[0]["body_len"], 7);

    // Any status is a successful exchange at this level; no content type
    // means none is sent, not a form type.
    HttpResult missing = HttpRequest("DELETE", fake.Url("/nothing"), "x", "", kTimeout);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found");
    EXPECT_EQ(missing.error, "");
    log = fake.Requests();
    EXPECT_EQ(log[1]["method"], "DELETE");
    EXPECT_EQ(test::LoggedHeader(log[1], "Content-Type"), "");
}

TEST_F(Http, UntrustedChainRetriesOnceWithOwnRoots) {
    test::UnsetEnv("SSL_CERT_FILE");
    FakeHttps fake(Untrusted());
    fake.Route({{"path", "/x"}, {"body", "trusted by us"}});
    SetOwnRootsForTest({fake.CaDer()});

    HttpResult r = HttpRequest("GET", fake.Url("/x"), "", "", kTimeout);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "trusted by us");
    EXPECT_TRUE(TlsOwnRootsSticky());
    EXPECT_EQ(fake.Connections(), 2) << "the refused handshake and the retry";
    // Sticky: the next request goes to the own check at once, on the
    // connection that check accepted.
    HttpRawResult raw = HttpRequestRaw("GET", fake.Url("/x"), kTimeout);
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(fake.Connections(), 2);
    EXPECT_EQ(Count(LogText(), kFirstOwnRootsLine), 1u);
}

TEST_F(Http, FirstOwnRootsLineOnceAcrossThreads) {
    test::UnsetEnv("SSL_CERT_FILE");
    FakeHttps fake(Untrusted());
    fake.Route({{"path", "/x"}, {"body", "ok"}});
    SetOwnRootsForTest({fake.CaDer()});
    std::vector<int> status(8);
    std::vector<std::thread> th;
    for (size_t i = 0; i < status.size(); ++i)
        th.emplace_back(
            [&, i] { status[i] = HttpRequest("GET", fake.Url("/x"), "", "", kTimeout).status; });
    for (auto& t : th) t.join();
    for (int s : status) EXPECT_EQ(s, 200);
    EXPECT_EQ(Count(LogText(), kFirstOwnRootsLine), 1u);
}

TEST_F(Http, ForcedOwnRootsAcceptsOurRoot) {
    test::SetEnv("DK_TLS_OWN_ROOTS", "1");
    FakeHttps fake(Untrusted());
    fake.Route({{"path", "/x"}, {"body", "ok"}});
    SetOwnRootsForTest({fake.CaDer()});
    HttpResult r = HttpRequest("GET", fake.Url("/x"), "", "", kTimeout);
    test::UnsetEnv("DK_TLS_OWN_ROOTS");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(fake.Connections(), 1) << "no platform attempt first";
    EXPECT_EQ(Count(LogText(), kFirstOwnRootsLine), 0u) << "forced mode is not a retry";
}

TEST_F(Http, UntrustedWithoutOwnRootsGivesCertificateError) {
    // Platform refuses; the retry with the real built-in roots meets a chain
    // it cannot place either.
    test::UnsetEnv("SSL_CERT_FILE");
    FakeHttps fake(Untrusted());
    HttpResult r = HttpRequest("GET", fake.Url("/x"), "", "", kTimeout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "сертификат сервера не прошёл проверку");
    EXPECT_FALSE(TlsOwnRootsSticky());
}

// A connection closed before the declared length is a broken transfer on
// every stack (WinHTTP ends such a body quietly): an in-memory body fails,
// and a download keeps its bytes and asks for the rest next time.
TEST_F(Http, BodyCutShortIsABrokenTransfer) {
    FakeHttps fake(NoPlugins());
    fake.Route({{"path", "/cut"}, {"size", 200000}, {"drop_after", 1000}});
    HttpResult cut = HttpRequest("GET", fake.Url("/cut"), "", "", kTimeout);
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(cut.error.rfind("чтение: ошибка ", 0), 0u) << cut.error;

    json whole = {{"size", 500000}, {"range", true}};
    json broken = whole;
    broken["drop_after"] = 200000;
    fake.Route({{"path", "/blob"}, {"responses", json::array({broken, whole})}});
    test::TempDir dir;
    const std::wstring path = dir / L"blob.bin";
    std::atomic<bool> cancel{false};
    HttpResult r = HttpDownload(fake.Url("/blob"), path, nullptr, cancel, kTimeout);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error.rfind("загрузка: ошибка ", 0), 0u) << r.error;
    EXPECT_EQ(test::ReadFile(path).size(), 200000u);
    r = HttpDownload(fake.Url("/blob"), path, nullptr, cancel, kTimeout);
    EXPECT_EQ(r.status, 206) << r.error;
    EXPECT_TRUE(test::ReadFile(path) == test::FakePattern(0, 500000));
    json log = fake.Requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(test::LoggedHeader(log[1], "Range"), "");
    EXPECT_EQ(test::LoggedHeader(log[2], "Range"), "bytes=200000-");
}

TEST(HttpDeclaredLength, FromContentLengthOrTheRange) {
    struct Case {
        const char* headers;
        bool declared;
        uint64_t length;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", true, 1234},
        {"HTTP/1.1 200 OK\r\ncontent-length:\t0 \r\n\r\n", true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", true, 5000000000ull},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/1000\r\n\r\n", true, 100},
        // The length wins over the range when both are there.
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 7\r\n\r\n", true,
         7},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 0},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 9-3/10\r\n\r\n", false, 0},
        {"HTTP/1.1 416 Range\r\nContent-Range: bytes */10\r\n\r\n", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t length = 0;
        EXPECT_EQ(http_platform::DeclaredBodyLength(c.headers, length), c.declared) << c.headers;
        if (c.declared) {
            EXPECT_EQ(length, c.length) << c.headers;
        }
    }
}

// A worker keeps its connection for a run of requests; each thread has its own.
TEST_F(Http, ConnectionsAreReusedPerThread) {
    FakeHttps fake(NoPlugins());
    fake.Route({{"path", "/r"}, {"body", "again"}});
    for (int i = 0; i < 6; ++i) {
        HttpResult r = HttpRequest("GET", fake.Url("/r"), "", "", kTimeout);
        ASSERT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.body, "again");
    }
    EXPECT_EQ(fake.Connections(), 1);

    std::vector<std::thread> th;
    std::vector<int> ok(3);
    for (size_t t = 0; t < ok.size(); ++t)
        th.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i)
                ok[t] += HttpRequest("GET", fake.Url("/r"), "", "", kTimeout).status == 200;
        });
    for (auto& x : th) x.join();
    for (int n : ok) EXPECT_EQ(n, 4);
    // A stack may also hand a thread a connection another one left idle.
    EXPECT_LE(fake.Connections(), 4) << "at most this thread's and one per worker";
}

}  // namespace
}  // namespace dkl
