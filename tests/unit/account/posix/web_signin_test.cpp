/*
 * Tests the browser sign-in: RequestWebTicket opens a URL through a replaceable opener, waits on a
 * loopback port for the browser's callback, and returns a ClearResult. The fixture's SignIn
 * installs an opener that parses the URL into url_ and starts a thread playing the browser. That
 * thread is joined once RequestWebTicket returns. TearDown joins any leftover thread and removes
 * the opener so neither outlives a test. Send speaks raw HTTP to the receiver and Answer builds
 * the exact reply expected, so receiver answers are compared byte for byte. The tests cover
 * parameter order, callback checks, the one-shot receiver, cancel, timeout, challenge errors, and
 * keeping secrets out of the log.
 */
#include "account/web_signin.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "net/crypto.h"
#include "net/http.h"
#include "net/loopback.h"
#include "support/fake_https.h"
#include "support/socks_helpers.h"
#include "support/test_support.h"
#include "util/log.h"

namespace dkl {
namespace {

using json = nlohmann::json;

// What the launcher asked the browser to open, taken apart.
struct SigninUrl {
    std::string url;
    QueryPairs pairs;
    // Stays 0 when cb does not start with the loopback prefix.
    int port = 0;
    std::string state;
};

SigninUrl Parse(const std::string& url) {
    SigninUrl u;
    u.url = url;
    u.pairs = ParseQuery(url.substr(url.find('?') + 1));
    const std::string cb = QueryGet(u.pairs, "cb");
    const std::string prefix = "http://127.0.0.1:";
    if (cb.rfind(prefix, 0) == 0) u.port = std::atoi(cb.c_str() + prefix.size());
    u.state = QueryGet(u.pairs, "state");
    return u;
}

// One request to the receiver; the whole answer, or empty when the port
// does not take the connection.
std::string Send(int port, const std::string& requestLine) {
    // ReadUntilClose depends on the receiver closing the connection. An empty result, either
    // refused or closed unanswered, is how tests detect that the receiver is gone.
    NativeSocket s = test::ConnectLoopback(port);
    if (s == kNoSocket) return "";
    SendAll(s, requestLine + "\r\nHost: 127.0.0.1\r\n\r\n");
    std::string reply = test::ReadUntilClose(s, 10000);
    CloseSock(s);
    return reply;
}

// Status 200 gets " OK" and any other gets " Error". Content-Length counts the page's bytes, not
// characters, since the page is UTF-8.
std::string Answer(int status, bool success) {
    const std::string page = WebSigninPage(success);
    return "HTTP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
           "no-store\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

class WebSigninTest : public test::SharedFake<WebSigninTest> {
  protected:
    void SetUp() override {
        SharedFake::SetUp();
        ResetConfigForTest();
        Cfg().authBase = fake_->base();
        Cfg().webAuthUrl = fake_->Url("/launcher/webauth");
        LogInit(logs.path());
    }
    // Joins a browser thread that SignIn did not reach, then removes the opener hook.
    void TearDown() override {
        if (browser_.joinable()) browser_.join();
        SetWebOpenerForTest(nullptr);
        LogResetForTest();
    }
    // The browser's part runs on its own thread with the URL it was given.
    ClearResult SignIn(std::function<void(const SigninUrl&)> browser, int timeoutMs = 60000) {
        opened_ = 0;
        SetWebOpenerForTest([this, browser](const std::string& url) {
            ++opened_;
            url_ = Parse(url);
            browser_ = std::thread([browser, u = url_] { browser(u); });
        });
        ClearResult r = RequestWebTicket(cancel_, timeoutMs);
        if (browser_.joinable()) browser_.join();
        return r;
    }
    // The callback with this query and the state of the sign-in.
    static std::string Callback(const SigninUrl& u, const std::string& query) {
        return "GET /?" + query + (query.empty() ? "" : "&") + "state=" + u.state + " HTTP/1.1";
    }

    test::TempDir logs;
    // Atomic because the browser thread sets it while RequestWebTicket is waiting on it.
    std::atomic<bool> cancel_{false};
    // Counts opener calls. A value of 0 proves that no browser was opened.
    std::atomic<int> opened_{0};
    SigninUrl url_;
    std::thread browser_;
};

// Four stray requests on the same port get 404 and do not end the wait: a favicon, a wrong state,
// a wrong path and a wrong method. Only the exact redirect target succeeds, and a repeat of it
// finds the port closed.
TEST_F(WebSigninTest, SiteRedirectCompletesTheSignInAndStrayRequestsDoNotEndIt) {
    Cfg().webAuthUrl = fake_->Url("/launcher/webauth?lang=ru");
    std::string answers[6];
    ClearResult r = SignIn([&](const SigninUrl& u) {
        // The fake site checks nonce, digest, attestation and callback, then
        // sends the browser on with 302.
        HttpRawResult page = HttpRequestRaw("GET", u.url, 15000);
        ASSERT_EQ(page.status, 302) << page.body;
        size_t at = page.headers.find("Location: ");
        ASSERT_NE(at, std::string::npos);
        // 10 is the length of "Location: ". The value ends at the next CRLF.
        std::string location =
            page.headers.substr(at + 10, page.headers.find("\r\n", at) - at - 10);
        std::string target = location.substr(location.find('/', 7));

        answers[0] = Send(u.port, "GET /favicon.ico HTTP/1.1");
        answers[1] = Send(u.port, "GET /?state=" + std::string(32, '0') + " HTTP/1.1");
        // target starts with "/?", so this sends the same query to "/other?...".
        answers[2] = Send(u.port, "GET /other" + target.substr(1) + " HTTP/1.1");
        answers[3] = Send(u.port, "POST " + target + " HTTP/1.1");
        answers[4] = Send(u.port, "GET " + target + " HTTP/1.1");
        // One-shot: the receiver is gone once the callback was taken.
        answers[5] = Send(u.port, "GET " + target + " HTTP/1.1");
    });
    ASSERT_TRUE(r.ok) << r.error;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i], Answer(404, false)) << i;
    EXPECT_EQ(answers[4], Answer(200, true));
    EXPECT_EQ(answers[5], "");
    EXPECT_EQ(opened_, 1);

    // The URL: the configured one, then the parameters in their order.
    const std::string base = fake_->Url("/launcher/webauth?lang=ru&nonce=");
    ASSERT_EQ(url_.url.rfind(base, 0), 0u) << url_.url;
    std::vector<std::string> keys;
    for (const auto& [k, v] : url_.pairs) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"lang", "nonce", "hwid", "response", "ver", "build",
                                              "ab", "cb", "state"}));
    const std::string nonce = QueryGet(url_.pairs, "nonce");
    EXPECT_EQ(QueryGet(url_.pairs, "hwid"), DeviceHwid());
    EXPECT_EQ(QueryGet(url_.pairs, "response"), ChallengeResponse(nonce, "webauth"));
    EXPECT_EQ(QueryGet(url_.pairs, "build"), "33");
    // In the raw URL the callback is percent-encoded, and state follows it directly.
    const std::string cbRaw =
        "&cb=http%3A%2F%2F127.0.0.1%3A" + std::to_string(url_.port) + "%2F&state=";
    EXPECT_NE(url_.url.find(cbRaw), std::string::npos) << url_.url;
    EXPECT_EQ(url_.state.size(), 32u);
    EXPECT_EQ(url_.state.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The fake site refused nothing, so nonce, digest, attestation and callback all passed its
    // checks.
    EXPECT_EQ(fake_->Control("GET", "/_ctl/webauth/state")["refused"], json::array());

    json auth = fake_->Control("GET", "/_ctl/auth/state");
    EXPECT_EQ(r.login, "demo@draskel.example");
    EXPECT_EQ(auth["devices"][r.device], "demo@draskel.example");
    EXPECT_TRUE(auth["tickets"].contains(r.ticket));
    EXPECT_EQ(r.profile.email, "demo@draskel.example");
    EXPECT_GT(r.profile.exp, 0);
    EXPECT_EQ(r.profile.sig.size(), 64u);
    // The callback carried no eula parameter, and that reads as already accepted.
    EXPECT_FALSE(r.eula.present);
    EXPECT_TRUE(r.eula.accepted);

    const std::string log = test::LogText();
    EXPECT_NE(
        log.find("webauth: открываю браузер, приёмник 127.0.0.1:" + std::to_string(url_.port)),
        std::string::npos);
    EXPECT_NE(log.find("webauth: билет получен для demo@draskel.example (device=yes)"),
              std::string::npos);
    // Device, ticket and state must never appear in the log, even in part of a line.
    for (const std::string& secret : {r.device, r.ticket, url_.state})
        EXPECT_EQ(log.find(secret), std::string::npos) << "logged: " << secret;
}

// Each case runs a full sign-in. An error parameter wins even when login and ticket are present. A
// login is always needed, and a ticket is needed unless eula=pending. pexp is read from the
// decoded value: a leading space is skipped, trailing text is ignored, a sign is kept, and
// non-numbers or values too large for int64 become 0. The profile e-mail is lowercased, while
// login keeps its case.
TEST_F(WebSigninTest, CallbackResults) {
    struct Case {
        std::string query;
        int status;
        std::string error;  // empty: signed in
        int64_t exp = 0;
        bool pending = false;
    } cases[] = {
        {"error=blocked%20here&login=a@x&ticket=t", 400, "вход отклонён: blocked here"},
        {"ticket=t&device=d", 400, "сайт не выдал билет"},  // a ticket but no login
        {"login=a@x&device=d", 400, "сайт не выдал билет"},
        {"login=a@x&ticket=&eula=accepted", 400, "сайт не выдал билет"},
        {"login=Ann@X.example&device=d&eula=pending&pexp=1900000000", 200, "", 1900000000, true},
        {"login=a@x&ticket=t&pexp=abc", 200, "", 0},
        {"login=a@x&ticket=t&pexp=%2042tail", 200, "", 42},
        {"login=a@x&ticket=t&pexp=-5", 200, "", -5},
        {"login=a@x&ticket=t&pexp=99999999999999999999", 200, "", 0},  // does not fit
    };
    for (const auto& c : cases) {
        std::string answer;
        ClearResult r =
            SignIn([&](const SigninUrl& u) { answer = Send(u.port, Callback(u, c.query)); });
        EXPECT_EQ(answer, Answer(c.status, c.status == 200)) << c.query;
        EXPECT_EQ(r.ok, c.error.empty()) << c.query;
        EXPECT_EQ(r.error, c.error) << c.query;
        if (!r.ok) continue;
        EXPECT_EQ(r.profile.exp, c.exp) << c.query;
        EXPECT_EQ(r.eula.present, c.pending) << c.query;
        EXPECT_EQ(r.eula.accepted, !c.pending) << c.query;
        EXPECT_EQ(r.eula.required, c.pending) << c.query;
        EXPECT_EQ(r.eula.version, "") << c.query;
        if (c.pending) {
            EXPECT_EQ(r.profile.email, "ann@x.example");
            EXPECT_EQ(r.login, "Ann@X.example");
            EXPECT_EQ(r.ticket, "");
            EXPECT_EQ(r.device, "d");
        }
    }
    // A licence the account has not accepted yet: the fake site says so
    // instead of giving a ticket.
    fake_->Control("POST", "/_ctl/webauth", {{"login", "fresh@draskel.example"}});
    ClearResult r = SignIn([&](const SigninUrl& u) {
        HttpRawResult page = HttpRequestRaw("GET", u.url, 15000);
        // Matching the loopback prefix also proves the redirect targets the receiver. The +10 then
        // skips "Location: ".
        size_t at = page.headers.find("Location: http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << page.status << page.body;
        std::string loc = page.headers.substr(at + 10, page.headers.find("\r\n", at) - at - 10);
        Send(u.port, "GET " + loc.substr(loc.find('/', 7)) + " HTTP/1.1");
    });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.ticket.empty());
    EXPECT_TRUE(r.eula.required);
    EXPECT_FALSE(r.eula.accepted);
}

// Another user of this computer can read the browser's command line, state
// included: its callback is closed unanswered and the wait goes on.
TEST_F(WebSigninTest, AnotherUsersCallbackIsClosedUnanswered) {
    // Switching to another uid needs root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    int rc = -1;
    std::string out, mine;
    ClearResult r = SignIn([&](const SigninUrl& u) {
        const std::string url = "http://127.0.0.1:" + std::to_string(u.port) +
                                "/?login=eve%40x&ticket=t&device=eve&state=" + u.state;
        // curl runs under another uid and gid with the correct state. The receiver closes that
        // connection without an answer and keeps waiting, and then the real callback below
        // succeeds.
        rc = test::RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "curl", "-sS", "--noproxy", "*", "--max-time", "60", url},
                              &out);
        mine = Send(u.port, Callback(u, "login=me%40x&ticket=t&device=mine"));
    });
    EXPECT_EQ(rc, 52) << out;  // curl: empty reply from server
    EXPECT_EQ(mine, Answer(200, true));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.login, "me@x");
    EXPECT_EQ(r.device, "mine");
    EXPECT_NE(
        test::LogText().find("webauth: соединение от чужого пользователя (uid 65534) — отказ"),
        std::string::npos);
}

// A callback with an unknown state gets 404 and does not end the wait; cancel from the browser
// thread ends it. After cancel the receiver is closed. cancel_ is cleared before the next SignIn,
// which reuses it.
TEST_F(WebSigninTest, CancelTimeOutAndChallengeFailures) {
    ClearResult cancelled = SignIn([&](const SigninUrl& u) {
        // An old tab's callback answers 404 and the wait goes on until the
        // player cancels.
        EXPECT_EQ(Send(u.port, "GET /?state=feedfeedfeedfeedfeedfeedfeedfeed HTTP/1.1"),
                  Answer(404, false));
        cancel_ = true;
    });
    EXPECT_EQ(cancelled.error, "вход через сайт отменён");
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(Send(url_.port, Callback(url_, "login=a@x&ticket=t")), "");  // receiver closed
    cancel_ = false;

    // A 300 ms limit with a browser that never calls back ends in the timeout error.
    ClearResult late = SignIn([](const SigninUrl&) {}, 300);
    EXPECT_EQ(late.error, "не дождались входа на сайте");

    // Without a challenge nothing is opened.
    fake_->Control("POST", "/_ctl/auth", {{"ver_required", "0.2.0"}});
    ClearResult old = SignIn([](const SigninUrl&) {});
    fake_->Control("POST", "/_ctl/auth", {{"ver_required", ""}});
    EXPECT_TRUE(old.needUpdate);
    EXPECT_EQ(old.error, "требуется обновление лаунчера (нужна версия 0.2.0)");
    EXPECT_EQ(opened_, 0);
    // A non-JSON challenge is a plain error, not an update request.
    fake_->Route(
        {{"method", "GET"}, {"path", "/launcher/challenge"}, {"status", 200}, {"body", "<html>"}});
    ClearResult broken = SignIn([](const SigninUrl&) {});
    EXPECT_EQ(broken.error, "некорректный ответ авторизатора");
    EXPECT_FALSE(broken.needUpdate);
    EXPECT_EQ(opened_, 0);
}

}  // namespace
}  // namespace dkl
