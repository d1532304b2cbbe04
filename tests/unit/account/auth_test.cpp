/*
 * Checks the launcher's client for the authorisation service against a fake HTTPS server. It
 * checks the exact signed JSON the client posts, how refusal codes and broken replies map to
 * messages and flags, and how single JSON members are read. Before each test, the AuthTest fixture
 * resets the config, points authBase at the fake, starts logging into a temporary directory and
 * sets the client context. Its helpers read back the recorded requests, install canned replies and
 * sign in.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/auth.h"
#include "config/config.h"
#include "dkl/build_settings.h"
#include "net/crypto.h"
#include "net/http.h"
#include "support/fake_https.h"
#include "support/test_support.h"
#include "util/log.h"

namespace dkl {
namespace {

using json = nlohmann::json;

// SharedFake supplies fake_ and its own SetUp; the derived SetUp runs that first, so fake_ exists
// before its base address is read.
class AuthTest : public test::SharedFake<AuthTest> {
protected:
    void SetUp() override {
        SharedFake::SetUp();
        ResetConfigForTest();
        // Set after ResetConfigForTest, so the reset does not wipe it.
        Cfg().authBase = fake_->base() + "/";  // trailing '/' is dropped
        LogInit(logs.path());
        // The first argument comes back as the body's server member, checked in
        // ClearanceBodyIsCompactSortedAndSigned.
        SetClientContext("vornik", "0123456789abcdef0123456789abcdef");
    }
    // Logging is reset after each test, so the next SetUp's LogInit writes to a fresh directory.
    void TearDown() override { LogResetForTest(); }

    // Returns the body of the last recorded request to path, decoded from its body_b64 member; the
    // result is empty when path was never requested.
    std::string LastRawBody(const std::string& path) {
        std::string b64;
        for (const auto& r : fake_->Requests())
            if (r["path"] == path) b64 = r["body_b64"];
        // Base64 decoding: each character adds 6 bits to val, and a byte is emitted whenever 8
        // bits are available; with bits starting at -8, "QU" gives val 16*64+20 = 1044 and bits 4,
        // so 1044>>4 = 65, 'A'. Decoding stops at the first character outside the alphabet, such
        // as '=' padding.
        static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        int val = 0, bits = -8;
        for (char c : b64) {
            size_t p = chars.find(c);
            if (p == std::string::npos) break;
            val = (val << 6) + static_cast<int>(p);
            bits += 6;
            if (bits >= 0) {
                out.push_back(static_cast<char>((val >> bits) & 0xFF));
                bits -= 8;
            }
        }
        return out;
    }
    int Count(const std::string& path) {
        int n = 0;
        for (const auto& r : fake_->Requests())
            if (r["path"] == path) ++n;
        return n;
    }
    // Makes the fake answer POSTs to path with reply as JSON; the status defaults to 200, so the
    // refusal is carried by the body alone.
    void Refuse(const std::string& path, const json& reply, int status = 200) {
        fake_->Route({{"method", "POST"}, {"path", path}, {"status", status}, {"body", reply.dump()},
                      {"content_type", "application/json"}});
    }
    std::string SignIn(const std::string& login, const std::string& pass) {
        std::string canon;
        // The canonical login is discarded; if sign-in fails the test records a failure but still
        // goes on with whatever device r holds.
        ClearResult r = RequestClearance(login, pass, canon);
        EXPECT_TRUE(r.ok) << r.error;
        return r.device;
    }

    test::TempDir logs;
};

TEST_F(AuthTest, ClearanceBodyIsCompactSortedAndSigned) {
    std::string canon;
    ClearResult r = RequestClearance("Demo@Draskel.example", "draskel-demo", canon);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.login, "demo@draskel.example");  // the service's spelling
    EXPECT_EQ(canon, r.login);
    EXPECT_FALSE(r.device.empty());
    EXPECT_FALSE(r.profile.sig.empty());
    EXPECT_GT(r.profile.exp, 0);
    EXPECT_TRUE(r.eula.present);
    EXPECT_TRUE(r.eula.accepted);

    std::string raw = LastRawBody("/launcher/clear");
    json body = json::parse(raw);
    EXPECT_EQ(raw, body.dump());  // compact, members in ascending byte order
    // A parsed object iterates its members sorted, so this checks which members were sent; the
    // raw-text comparison above is what proves their order.
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ab", "build", "client_hash", "hwid", "login", "nonce", "passw",
                                              "response", "server", "tc", "ver"}));
    EXPECT_EQ(body["build"], 33);
    EXPECT_EQ(body["ver"], "0.1.0");
    EXPECT_EQ(body["server"], "vornik");
    EXPECT_EQ(body["hwid"], DeviceHwid());
    std::string nonce = body["nonce"];
    // The response signs the login as typed, with capitals, not the lowercased login the service
    // returned.
    EXPECT_EQ(body["response"],
              HmacSha256Hex(build::kAuthSecret, nonce + "|Demo@Draskel.example|" + DeviceHwid() + "|0.1.0"));
    std::string tc = body["tc"];
    // ab is a second HMAC under its own key, binding the nonce, device, version, build number and
    // the tc value from the same body.
    EXPECT_EQ(body["ab"], HmacSha256Hex(build::kAttestKey,
                                         nonce + "|" + DeviceHwid() + "|0.1.0|33|" + tc));
    std::string log = test::LogText();
    // The log names the typed login, shows the ticket as absent (-) and the device as present,
    // while neither the password nor the device token appears.
    EXPECT_NE(log.find("clearance ok login=Demo@Draskel.example ticket=- device=yes"), std::string::npos);
    EXPECT_EQ(log.find("draskel-demo"), std::string::npos);
    EXPECT_EQ(log.find(r.device), std::string::npos);
}

TEST_F(AuthTest, SignedRequestsAgainstTheService) {
    std::string device = SignIn("demo@draskel.example", "draskel-demo");
    SessionResult s = RequestSession(device, true);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.login, "demo@draskel.example");
    // Asking for a ticket (true) yields 32 characters; the later request with false yields none.
    EXPECT_EQ(s.ticket.size(), 32u);
    json body = json::parse(LastRawBody("/launcher/session"));
    EXPECT_EQ(body["ticket"], true);
    EXPECT_EQ(body["device"], device);
    // The session challenge signs "session" in place of a login, since this body carries no login.
    EXPECT_EQ(body["response"], ChallengeResponse(body["nonce"], "session"));
    EXPECT_FALSE(body.contains("login"));

    // A second session gets a fresh nonce: nonces are one-time.
    SessionResult s2 = RequestSession(device, false);
    ASSERT_TRUE(s2.ok) << s2.error;
    EXPECT_TRUE(s2.ticket.empty());

    // Licence acceptance for an account that has not accepted it.
    std::string fresh = SignIn("fresh@draskel.example", "fresh-pass");
    SessionResult blocked = RequestSession(fresh, false);
    EXPECT_TRUE(blocked.eulaRequired);
    EXPECT_EQ(blocked.error, "примите лицензионное соглашение");
    EXPECT_TRUE(blocked.eula.present);
    EXPECT_FALSE(blocked.eula.accepted);
    // An outdated version is refused with changed set; accepting the version that the blocked
    // session reported then succeeds and is logged.
    EulaAcceptResult stale = RequestEulaAccept(fresh, "2020-01");
    EXPECT_TRUE(stale.changed);
    EXPECT_EQ(stale.error, "соглашение обновилось — прочитайте новую редакцию");
    EulaAcceptResult acc = RequestEulaAccept(fresh, blocked.eula.version);
    ASSERT_TRUE(acc.ok) << acc.error;
    EXPECT_TRUE(acc.eula.accepted);
    EXPECT_NE(test::LogText().find("соглашение принято, версия " + blocked.eula.version), std::string::npos);
    EXPECT_TRUE(RequestSession(fresh, false).ok);

    // Test access: denied alone, granted through a remembered admin account.
    TestAccess denied = RequestTestAccess(device, true, {});
    EXPECT_TRUE(denied.denied);
    EXPECT_EQ(denied.error, "нет доступа к тестовому серверу");
    std::string admin = SignIn("admin@draskel.example", "admin-pass");
    // via lists remembered device tokens of other accounts; with the check argument true, the body
    // carries check true and via as an array.
    TestAccess via = RequestTestAccess(device, true, {admin});
    ASSERT_TRUE(via.ok) << via.error;
    EXPECT_EQ(via.host, "127.0.0.1");
    EXPECT_EQ(via.port, 60100);
    EXPECT_EQ(via.updateHost, "127.0.0.1");
    EXPECT_EQ(via.updatePort, 60110);
    json tb = json::parse(LastRawBody("/launcher/testaccess"));
    EXPECT_EQ(tb["check"], true);
    EXPECT_EQ(tb["via"], json::array({admin}));

    // Sign-out makes the service forget the device token.
    RequestLogout(device);
    SessionResult gone = RequestSession(device, false);
    EXPECT_TRUE(gone.relogin);
    EXPECT_EQ(gone.error, "вход истёк — войдите снова");
}

// Posts a hand-made clearance body with a valid challenge response but 64 '0' characters for ab,
// so only the attestation is wrong.
TEST_F(AuthTest, ServiceRefusesForgedAttestation) {
    std::string nonce, err;
    bool needUpdate = false;
    ASSERT_TRUE(GetChallenge(nonce, err, needUpdate)) << err;
    json body = {{"login", "demo@draskel.example"}, {"passw", "draskel-demo"}, {"nonce", nonce},
                 {"hwid", DeviceHwid()}, {"ver", "0.1.0"}, {"build", 33},
                 {"response", ChallengeResponse(nonce, "demo@draskel.example")},
                 {"ab", std::string(64, '0')}, {"tc", "1"}};
    // Calls HttpRequest directly with a 5000 ms timeout, bypassing RequestClearance and its own
    // signing.
    HttpResult r = HttpRequest("POST", AuthBase() + "/launcher/clear", body.dump(), "application/json", 5000);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), "attest");
}

TEST_F(AuthTest, RefusalCodeTables) {
    std::string device = "dev-token";
    // Each row pairs a canned refusal for one endpoint with the error text and flags the client
    // must derive. Error codes are read even under 403, 404, 500 or 503, unknown codes are shown
    // verbatim, and a missing code gives the generic refusal; on testaccess, however, a missing
    // code still means denied, while attest is passed through.
    struct Case {
        const char* path;
        json reply;
        int status;
        const char* error;
        bool relogin, needUpdate, extra;  // extra: eulaRequired / changed / denied
    } cases[] = {
        {"/launcher/clear", {{"ok", false}, {"error", "version"}}, 200, "требуется обновление лаунчера", false, true, false},
        {"/launcher/clear", {{"ok", false}, {"error", "bad_credentials"}}, 500, "неверный логин или пароль", false, false, false},
        {"/launcher/clear", {{"ok", false}, {"error", "banned"}}, 200, "учётная запись заблокирована", false, false, false},
        {"/launcher/clear", {{"ok", false}, {"error", "attest"}}, 403, "не пройдена проверка подлинности лаунчера", false, false, false},
        {"/launcher/clear", {{"ok", false}, {"error", "weird_code"}}, 200, "weird_code", false, false, false},
        {"/launcher/clear", {{"ok", false}}, 200, "отказано", false, false, false},
        {"/launcher/session", {{"ok", false}, {"error", "eula"}, {"eula", {{"version", "v9"}, {"accepted", true}}}}, 200, "примите лицензионное соглашение", false, false, true},
        {"/launcher/session", {{"ok", false}, {"error", "device"}}, 200, "вход истёк — войдите снова", true, false, false},
        {"/launcher/session", {{"ok", false}, {"error", "version"}}, 200, "требуется обновление лаунчера", false, true, false},
        {"/launcher/session", {{"ok", false}, {"error", "banned"}}, 200, "учётная запись заблокирована", true, false, false},
        {"/launcher/session", {{"ok", false}, {"error", "attest"}}, 200, "не пройдена проверка подлинности лаунчера", false, false, false},
        {"/launcher/session", {{"ok", false}, {"error", "other"}}, 200, "other", false, false, false},
        {"/launcher/session", {{"ok", false}}, 200, "отказано", false, false, false},
        {"/launcher/eula", {{"ok", false}, {"error", "device"}}, 200, "вход истёк — войдите снова", true, false, false},
        {"/launcher/eula", {{"ok", false}, {"error", "banned"}}, 200, "учётная запись заблокирована", true, false, false},
        {"/launcher/eula", {{"ok", false}, {"error", "version"}}, 200, "требуется обновление лаунчера", false, false, false},
        {"/launcher/eula", {{"ok", false}, {"error", "attest"}}, 200, "не пройдена проверка подлинности лаунчера", false, false, false},
        {"/launcher/eula", {{"ok", false}, {"error", "not_found"}}, 404, "авторизатор пока не поддерживает эту функцию", false, false, false},
        {"/launcher/eula", {{"ok", false}, {"error", "unavailable"}}, 503, "сервис временно недоступен, попробуйте позже", false, false, false},
        {"/launcher/eula", {{"ok", false}, {"error", "eula_version"}}, 200, "соглашение обновилось — прочитайте новую редакцию", false, false, true},
        {"/launcher/eula", {{"ok", false}, {"error", "x"}}, 200, "x", false, false, false},
        {"/launcher/eula", {{"ok", false}}, 200, "отказано", false, false, false},
        {"/launcher/testaccess", {{"ok", false}, {"error", "denied"}}, 200, "нет доступа к тестовому серверу", false, false, true},
        {"/launcher/testaccess", {{"ok", false}}, 200, "нет доступа к тестовому серверу", false, false, true},
        {"/launcher/testaccess", {{"ok", false}, {"error", "attest"}}, 200, "attest", false, false, false},
    };
    for (const auto& c : cases) {
        // Each row starts from a reset fake before its own refusal is installed, so rows do not
        // depend on one another.
        fake_->Reset();
        Refuse(c.path, c.reply, c.status);
        std::string path = c.path, error;
        bool relogin = false, needUpdate = false, extra = false, ok = true;
        if (path == "/launcher/clear") {
            // canon starts as "untouched" to show that a refusal never writes the canonical login.
            std::string canon = "untouched";
            ClearResult r = RequestClearance("a@b.c", "pw", canon);
            ok = r.ok, error = r.error, needUpdate = r.needUpdate;
            EXPECT_EQ(canon, "untouched");
        } else if (path == "/launcher/session") {
            SessionResult r = RequestSession(device, false);
            ok = r.ok, error = r.error, relogin = r.relogin, needUpdate = r.needUpdate, extra = r.eulaRequired;
            // The reply says accepted true with version v9, yet a licence refusal must report it
            // as not accepted while keeping the version.
            if (extra) {
                EXPECT_TRUE(r.eula.present);
                EXPECT_FALSE(r.eula.accepted);
                EXPECT_EQ(r.eula.version, "v9");
            }
        } else if (path == "/launcher/eula") {
            EulaAcceptResult r = RequestEulaAccept(device, "v1");
            ok = r.ok, error = r.error, relogin = r.relogin, extra = r.changed;
            // The flow that sees it kicks the launcher's own update.
            EXPECT_EQ(r.needUpdate, c.reply.value("error", "") == "version") << c.reply;
        } else {
            TestAccess r = RequestTestAccess(device, false, {});
            ok = r.ok, error = r.error, extra = r.denied;
        }
        // Placed after the calls, so the trace covers only the checks below; the checks inside the
        // branches carry no trace, and the needUpdate check prints the reply itself.
        SCOPED_TRACE(std::string(c.path) + " " + c.reply.dump());
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(relogin, c.relogin);
        EXPECT_EQ(needUpdate, c.needUpdate);
        EXPECT_EQ(extra, c.extra);
    }
}

TEST_F(AuthTest, BrokenRepliesAndChallengeFailures) {
    std::string canon;
    // A 502 with an HTML body.
    fake_->Route({{"method", "POST"}, {"path", "/launcher/clear"}, {"status", 502},
                  {"body", "<html>Bad Gateway</html>"}, {"content_type", "text/html"}});
    // A non-JSON body under an error status gives the bad-reply message, not the HTTP status.
    EXPECT_EQ(RequestClearance("a@b.c", "pw", canon).error, "некорректный ответ авторизатора");
    // "port" that is not a number.
    fake_->Route({{"method", "POST"}, {"path", "/launcher/testaccess"},
                  {"body", R"({"ok":true,"host":"h","port":"7000"})"}});
    TestAccess t = RequestTestAccess("dev", true, {});
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.error, "некорректный ответ авторизатора");
    // A reply that is not an object.
    fake_->Route({{"method", "POST"}, {"path", "/launcher/session"}, {"body", "[1,2]"}});
    SessionResult s = RequestSession("dev", false);
    EXPECT_EQ(s.error, "некорректный ответ авторизатора");
    // A malformed reply sets none of the flags.
    EXPECT_FALSE(s.relogin || s.needUpdate || s.eulaRequired);

    // Challenge without a nonce: nothing is posted.
    fake_->Reset();
    fake_->Route({{"method", "GET"}, {"path", "/launcher/challenge"}, {"body", "{}"}});
    EXPECT_EQ(RequestClearance("a@b.c", "pw", canon).error, "сервер не выдал challenge");
    // The challenge fails first, so the clearance endpoint is never contacted.
    EXPECT_EQ(Count("/launcher/clear"), 0);
    // Challenge refused with a status.
    fake_->Route({{"method", "GET"}, {"path", "/launcher/challenge"}, {"status", 503}, {"body", "{}"}});
    // A challenge refused with a status fails the session before it is posted, with the status in
    // the message.
    EXPECT_EQ(RequestSession("dev", false).error, "авторизатор недоступен (HTTP 503)");
}

TEST_F(AuthTest, RequiredVersion) {
    fake_->Control("POST", "/_ctl/auth", {{"ver_required", "0.1.0"}});
    std::string nonce, err;
    // needUpdate starts true to show that GetChallenge clears it when the required version equals
    // the client's.
    bool needUpdate = true;
    EXPECT_TRUE(GetChallenge(nonce, err, needUpdate));
    EXPECT_FALSE(needUpdate);
    fake_->Control("POST", "/_ctl/auth", {{"ver_required", "0.2.0"}});
    SessionResult s = RequestSession("dev", false);
    EXPECT_TRUE(s.needUpdate);
    // With 0.2.0 required and 0.1.0 sent, the challenge stops the request and the message quotes
    // the required version.
    EXPECT_EQ(s.error, "требуется обновление лаунчера (нужна версия 0.2.0)");
    EXPECT_EQ(Count("/launcher/session"), 0);
    // Puts the required version back to empty, so later challenges from this fake carry no
    // requirement.
    fake_->Control("POST", "/_ctl/auth", {{"ver_required", ""}});
}

TEST_F(AuthTest, GrantedRepliesAndTheirDefaults) {
    std::string canon;
    fake_->Route({{"method", "POST"}, {"path", "/launcher/clear"},
                  {"body", R"({"ok":true,"device":"d1","ticket":"t1"})"}});
    ClearResult c = RequestClearance("typed@x.y", "pw", canon);
    ASSERT_TRUE(c.ok);
    // With no login in the reply, the typed login is kept as both login and canonical login.
    EXPECT_EQ(c.login, "typed@x.y");
    EXPECT_EQ(canon, "typed@x.y");
    EXPECT_FALSE(c.eula.present);
    // With no eula member, present is false but accepted defaults to true.
    EXPECT_TRUE(c.eula.accepted);
    EXPECT_NE(test::LogText().find("clearance ok login=typed@x.y ticket=yes device=yes"), std::string::npos);

    fake_->Route({{"method", "POST"}, {"path", "/launcher/session"},
                  {"body", R"({"ok":true,"login":"L","eula":{"version":"","accepted":false,"required":true},)"
                           R"("profile":{"email":"e","exp":"1700000000","sig":"s"}})"}});
    SessionResult s = RequestSession("dev", false);
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.eula.present);
    EXPECT_TRUE(s.eula.accepted);  // an empty version counts as accepted
    EXPECT_TRUE(s.eula.required);
    EXPECT_EQ(s.profile.exp, 1700000000);  // a decimal string is read too

    struct {
        const char* update;
        const char* host;
        int port;
    } upd[] = {{"upd.example:7000", "upd.example", 7000}, {"no-port", "", 0}, {"[::1]:7001", "[::1]", 7001}};
    for (const auto& u : upd) {
        fake_->Route({{"method", "POST"}, {"path", "/launcher/testaccess"},
                      {"body", json{{"ok", true}, {"host", "h"}, {"update", u.update}}.dump()}});
        TestAccess t = RequestTestAccess("dev", false, {});
        ASSERT_TRUE(t.ok) << t.error;
        EXPECT_EQ(t.updateHost, u.host);
        EXPECT_EQ(t.updatePort, u.port);
        // The reply has a host but no port; that is still a granted reply, with port 0.
        EXPECT_EQ(t.port, 0);
    }
}

// Each call with an empty device is refused locally with relogin set; an unchanged connection
// count shows nothing was sent, logout included.
TEST_F(AuthTest, EmptyDeviceNeverReachesTheNetwork) {
    int before = fake_->Connections();
    SessionResult s = RequestSession("", true);
    EXPECT_TRUE(s.relogin);
    EXPECT_EQ(s.error, "нужен вход");
    EulaAcceptResult e = RequestEulaAccept("", "v");
    EXPECT_TRUE(e.relogin);
    EXPECT_EQ(RequestTestAccess("", true, {}).error, "нужен вход");
    RequestLogout("");
    EXPECT_EQ(fake_->Connections(), before);
}

TEST(AuthReaders, JsonMemberRules) {
    json o = {{"s", "text"}, {"n", 5}, {"u", 18446744073709551615ull}, {"neg", -3}, {"str", "42x"},
              {"f", 1.5}, {"b", true}};
    // JsonText returns the default for a non-string member and for a value that is not an object.
    EXPECT_EQ(JsonText(o, "s", "d"), "text");
    EXPECT_EQ(JsonText(o, "n", "d"), "d");
    EXPECT_EQ(JsonText(json::array(), "s", "d"), "d");
    EXPECT_EQ(JsonInt(o, "n"), 5);
    EXPECT_EQ(JsonInt(o, "neg"), -3);
    // JsonInt reads the leading digits of a string ("42x" gives 42) but gives 0 for floats,
    // booleans and missing members.
    EXPECT_EQ(JsonInt(o, "str"), 42);
    EXPECT_EQ(JsonInt(o, "f"), 0);
    EXPECT_EQ(JsonInt(o, "b"), 0);
    EXPECT_EQ(JsonInt(o, "missing"), 0);
    EXPECT_EQ(JsonInt(o, "u"), -1);  // unsigned read as signed 64-bit
    // A profile that is not an object gives an empty email and exp 0.
    ProfileToken none = ParseProfile(json{{"profile", "x"}});
    EXPECT_TRUE(none.email.empty());
    EXPECT_EQ(none.exp, 0);
}

}  // namespace
}  // namespace dkl
