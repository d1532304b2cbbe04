/*
 * Tests for the launcher's account flows, run against the shared fake HTTPS service: restoring
 * remembered accounts, password and browser sign-in, account switching, the version refusal that
 * starts a self-update, feed and profile fetching, licence acceptance and forgetting accounts.
 * Each test starts a flow through a Start*, Fetch*, Accept* or Forget* call, waits with Settle,
 * and then reads the g_* globals. Worker threads share those globals, so the tests take g_mu
 * before reading most of them. The fake's request log and control endpoints let a test count
 * requests, delay answers or make them fail.
 */
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/flows.h"
#include "account/web_signin.h"
#include "app/state.h"
#include "config/config.h"
#include "net/http.h"
#include "net/loopback.h"
#include "support/app_scope.h"
#include "support/fake_https.h"
#include "support/socks_helpers.h"
#include "support/sync_fixture.h"
#include "support/test_pictures.h"
#include "support/test_support.h"
#include "update/self_update.h"
#include "util/files.h"
#include "util/log.h"


namespace dkl {
namespace {

using json = nlohmann::json;

// Every test gets its own temp data directory and AppScope, while the fake service itself is
// shared through SharedFake.
class FlowsTest : public test::SharedFake<FlowsTest> {
protected:
    void SetUp() override {
        SharedFake::SetUp();
        // scope_ is optional so that it can be built here, after data's directory exists, and
        // dropped in TearDown. Both path arguments point at the same temp directory.
        scope_.emplace(data.path(), data.path(), L"");
        // The auth, feed, profile and licence URLs all lead into the fake, whose request log Count
        // reads.
        Cfg().authBase = fake_->base();
        Cfg().feedUrl = fake_->Url("/launcher/feed");
        Cfg().profileUrl = fake_->Url("/launcher/profile");
        Cfg().eulaUrl = fake_->Url("/launcher/eula");
        LogInit(data.path());
    }
    void TearDown() override { scope_.reset(); }
    static void Settle() { test::AppScope::Settle(); }
    // A real device token from the fake service.
    std::string Device(const std::string& login, const std::string& pass) {
        std::string canon;
        // RequestClearance writes the service's spelling of the login into canon, which this
        // helper discards. A refusal fails the test without stopping it, and whatever r.device
        // holds is still returned.
        ClearResult r = RequestClearance(login, pass, canon);
        EXPECT_TRUE(r.ok) << r.error;
        return r.device;
    }
    int Count(const std::string& path) {
        int n = 0;
        // The comparison yields a bool, which is added as 0 or 1; for example, two profile fetches
        // give 2.
        for (const auto& r : fake_->Requests()) n += r["path"] == path;
        return n;
    }
    std::string Status() {
        // g_status and g_known are written by the flows' worker threads, so these readers copy
        // them under g_mu.
        std::lock_guard lk(g_mu);
        return g_status;
    }
    std::vector<std::string> KnownLogins() {
        std::lock_guard lk(g_mu);
        std::vector<std::string> v;
        for (const auto& a : g_known) v.push_back(a.login);
        return v;
    }
    test::TempDir data;
    std::optional<test::AppScope> scope_;
};

TEST(FlowRules, SameLoginAndTokenFreshness) {
    // Case folding reaches Latin letters but not Cyrillic ones, as the Ё/ё pair shows, and a
    // prefix of a login is not the same login.
    EXPECT_TRUE(SameLogin("Demo@Draskel.EXAMPLE", "demo@draskel.example"));
    EXPECT_FALSE(SameLogin("Ёлка@x", "ёлка@x"));
    EXPECT_FALSE(SameLogin("a", "ab"));
    // A fixed epoch second makes the freshness boundaries exact.
    int64_t now = 1'700'000'000;
    // A token counts as fresh only with more than 60 seconds left: now+59 and now+60 are stale,
    // while now+61 is fresh. An empty first or third field makes it stale whatever its expiry.
    EXPECT_FALSE(TokenFresh({"e", now + 59, "s"}, now));
    EXPECT_FALSE(TokenFresh({"e", now + 60, "s"}, now));
    EXPECT_TRUE(TokenFresh({"e", now + 61, "s"}, now));
    EXPECT_FALSE(TokenFresh({"", now + 600, "s"}, now));
    EXPECT_FALSE(TokenFresh({"e", now + 600, ""}, now));
}

TEST_F(FlowsTest, RestoreTriesRememberedAccountsInOrder) {
    std::string good = Device("demo@draskel.example", "draskel-demo");
    {
        std::lock_guard lk(g_mu);
        g_known = {{"gone1@draskel.example", "dev-unknown-1"}, {"gone2@draskel.example", "dev-unknown-2"},
                   {"demo@draskel.example", good}};
    }
    g_phase = Boot;
    RunAuth(StartRestore);
    Settle();
    EXPECT_EQ(g_phase, Authed);
    EXPECT_EQ(AccountCopy(), "demo@draskel.example");
    // Refused entries leave the list, and the two dirty/pending flags show that the shortened list
    // is due to be saved.
    EXPECT_EQ(KnownLogins(), std::vector<std::string>{"demo@draskel.example"});
    EXPECT_TRUE(g_knownDirty);
    EXPECT_TRUE(g_persistPending);
    std::string log = test::LogText();
    EXPECT_NE(log.find("сохранённый вход gone1@draskel.example недействителен: вход истёк — войдите снова"),
              std::string::npos);
    EXPECT_NE(log.find("сохранённый вход gone2@draskel.example недействителен"), std::string::npos);
    EXPECT_EQ(log.find(good), std::string::npos);  // device tokens never reach the log
    {
        std::lock_guard lk(g_mu);
        EXPECT_TRUE(g_profile.ok) << g_profile.error;  // profile fetched after the sign-in
        EXPECT_EQ(g_status, "");
    }
}

TEST_F(FlowsTest, RestoreWithEveryAccountRefusedEndsSignedOut) {
    {
        std::lock_guard lk(g_mu);
        // The fake knows neither token, so both are refused.
        g_known = {{"a@x", "dev-a"}, {"b@x", "dev-b"}};
    }
    RunAuth(StartRestore);
    Settle();
    // Once every entry is refused, the flow signs out. The list is emptied, the expiry message is
    // shown as an error and no device token is kept.
    EXPECT_EQ(g_phase, NeedLogin);
    EXPECT_TRUE(KnownLogins().empty());
    EXPECT_EQ(Status(), "вход истёк — войдите снова");
    EXPECT_EQ(AccountCopy(), "");
    std::lock_guard lk(g_mu);
    EXPECT_TRUE(g_statusIsError);
    EXPECT_TRUE(g_device.empty());
}

TEST_F(FlowsTest, RestoreWithoutNetworkKeepsTheNewestAccount) {
    // Port 1 refuses connections, so each check fails as a network error rather than as a refusal
    // by the service.
    Cfg().authBase = "https://127.0.0.1:1";  // nothing listens there
    {
        std::lock_guard lk(g_mu);
        g_known = {{"new@x", "dev-new"}, {"old@x", "dev-old"}};
    }
    RunAuth(StartRestore);
    Settle();
    // A network failure is not a refusal: the front entry becomes current unchecked and both
    // entries stay. The status starts with the no-connection prefix, and the following check
    // demands that an error text comes after it.
    EXPECT_EQ(g_phase, Authed);
    EXPECT_EQ(AccountCopy(), "new@x");
    EXPECT_EQ(KnownLogins().size(), 2u);
    std::string st = Status();
    EXPECT_EQ(st.rfind("нет связи с авторизатором: ", 0), 0u) << st;
    EXPECT_GT(st.size(), std::string("нет связи с авторизатором: ").size());
}

TEST_F(FlowsTest, PasswordSignInAndTheSameAccountRule) {
    {
        std::lock_guard lk(g_mu);
        // One entry is an upper-case spelling of the login about to sign in; SameLogin makes it
        // count as the same account.
        g_known = {{"other@x", "dev-other"}, {"DEMO@draskel.example", "dev-stale"}};
    }
    // g_login and g_pass are char-array form buffers, and strcpy fills them as typing would.
    std::strcpy(g_login, "demo@draskel.example");
    std::strcpy(g_pass, "draskel-demo");
    StartClear();
    EXPECT_EQ(g_pass[0], 0);  // the form's copy is wiped at once
    Settle();
    ASSERT_EQ(g_phase, Authed) << Status();
    // The stale upper-case entry is replaced, and the signed-in account moves to the front ahead
    // of other@x.
    EXPECT_EQ(KnownLogins(), (std::vector<std::string>{"demo@draskel.example", "other@x"}));
    // The request carried the selected server.
    json body;
    // The last /launcher/clear request the fake logged is kept; the test only asserts that one was
    // made.
    for (const auto& r : fake_->Requests())
        if (r["path"] == "/launcher/clear") body = r;
    ASSERT_FALSE(body.is_null());
    // The typed password must never appear in the log.
    EXPECT_EQ(test::LogText().find("draskel-demo"), std::string::npos);

    // An entry with the same device token but another login is replaced too.
    std::string dev;
    {
        std::lock_guard lk(g_mu);
        dev = g_device;
    }
    // The login differs but the device token is the same, so demo's entry is replaced in place and
    // stays at the front.
    AcceptLogin("renamed@draskel.example", dev, {}, {});
    Settle();
    EXPECT_EQ(KnownLogins(), (std::vector<std::string>{"renamed@draskel.example", "other@x"}));
}

TEST_F(FlowsTest, FailedAddAccountSignInKeepsTheCurrentAccount) {
    std::string dev = Device("demo@draskel.example", "draskel-demo");
    AcceptLogin("demo@draskel.example", dev, {}, {});
    Settle();
    // Add mode means signing in to another account alongside the current one. A failed attempt in
    // this mode keeps the current session and shows the failure.
    g_addMode = true;
    std::strcpy(g_login, "admin@draskel.example");
    std::strcpy(g_pass, "wrong");
    StartClear();
    Settle();
    EXPECT_EQ(g_phase, Authed);
    EXPECT_EQ(AccountCopy(), "demo@draskel.example");
    EXPECT_EQ(Status(), "неверный логин или пароль");

    // Without a current account the same failure signs out.
    ForgetLogin("");
    Settle();
    std::strcpy(g_pass, "wrong");
    StartClear();
    Settle();
    EXPECT_EQ(g_phase, NeedLogin);
}

TEST_F(FlowsTest, BrowserSignInWaitsForTheSiteAndCanBeCancelled) {
    Cfg().webAuthUrl = fake_->Url("/launcher/webauth");
    // go holds the browser thread back, so the state checks after StartWebClear see Clearing
    // before the site answers.
    std::atomic<bool> go{false};
    std::string answer;
    std::thread browser;
    // The browser follows the fake site's redirect to the receiver.
    SetWebOpenerForTest([&](const std::string& url) {
        browser = std::thread([&, url] {
            while (!go) std::this_thread::yield();
            HttpRawResult page = HttpRequestRaw("GET", url, 15000);
            const size_t at = page.headers.find("Location: http://127.0.0.1:");
            if (at == std::string::npos) {
                ADD_FAILURE() << "no redirect: " << page.status << " " << page.body;
                g_webCancel = true;  // rather than the five-minute wait
                return;
            }
            const std::string loc =
                page.headers.substr(at + 10, page.headers.find("\r\n", at) - at - 10);
            NativeSocket s = test::ConnectLoopback(std::atoi(loc.c_str() + 17));
            // find('/', 7) skips past the scheme's two slashes and returns the start of the path,
            // which is sent as the request target.
            SendAll(s, "GET " + loc.substr(loc.find('/', 7)) + " HTTP/1.1\r\n\r\n");
            answer = test::ReadUntilClose(s, 10000);
            CloseSock(s);
        });
    });
    // StartWebClear returns at once, with the phase at Clearing and the local receiver waiting for
    // the browser.
    StartWebClear();
    EXPECT_EQ(g_phase, Clearing);
    EXPECT_TRUE(g_webWaiting);
    go = true;
    Settle();
    if (browser.joinable()) browser.join();
    ASSERT_EQ(g_phase, Authed) << Status();
    EXPECT_FALSE(g_webWaiting);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(AccountCopy(), "demo@draskel.example");
    EXPECT_EQ(KnownLogins(), std::vector<std::string>{"demo@draskel.example"});
    {
        std::lock_guard lk(g_mu);
        // The fake's state maps the newly issued device token to the signed-in login.
        EXPECT_EQ(fake_->Control("GET", "/_ctl/auth/state")["devices"][g_device],
                  "demo@draskel.example");
    }

    // The form's cancel link: the wait ends and nobody is signed in.
    ForgetLogin("");
    Settle();
    // This opener sets g_webCancel at once, as the form's cancel link would, so the wait ends
    // without any browser request.
    SetWebOpenerForTest([](const std::string&) { g_webCancel = true; });
    StartWebClear();
    Settle();
    // Clearing the hook keeps later tests from reusing it.
    SetWebOpenerForTest(nullptr);
    EXPECT_EQ(g_phase, NeedLogin);
    EXPECT_FALSE(g_webWaiting);
    EXPECT_EQ(Status(), "вход через сайт отменён");
    std::lock_guard lk(g_mu);
    EXPECT_TRUE(g_statusIsError);
}

TEST_F(FlowsTest, ALauncherVersionRefusalFailsAndKicksTheSelfUpdate) {
    std::string dev = Device("demo@draskel.example", "draskel-demo");
    // ver_required makes the fake refuse this launcher's version. Both a password sign-in and a
    // switch then end in Failed, and each one raises the self-update kick count by one.
    fake_->Control("POST", "/_ctl/auth", {{"ver_required", "0.2.0"}});
    int kicks = SelfUpdateKickCount();
    std::strcpy(g_login, "demo@draskel.example");
    std::strcpy(g_pass, "draskel-demo");
    StartClear();
    Settle();
    EXPECT_EQ(g_phase, Failed);
    EXPECT_EQ(SelfUpdateKickCount(), kicks + 1);
    StartSwitch({"demo@draskel.example", dev});
    Settle();
    EXPECT_EQ(g_phase, Failed);
    EXPECT_EQ(SelfUpdateKickCount(), kicks + 2);
    // An empty requirement lifts the refusal for the rest of the test.
    fake_->Control("POST", "/_ctl/auth", {{"ver_required", ""}});
    // Other refusals kick nothing.
    std::strcpy(g_pass, "wrong");
    StartClear();
    Settle();
    // A wrong password is a plain refusal, so it leads to NeedLogin and the kick count stays at
    // kicks + 2.
    EXPECT_EQ(g_phase, NeedLogin);
    EXPECT_EQ(SelfUpdateKickCount(), kicks + 2);
}

TEST_F(FlowsTest, SwitchRefusedWithReloginPrefillsTheForm) {
    std::string dev = Device("demo@draskel.example", "draskel-demo");
    AcceptLogin("demo@draskel.example", dev, {}, {});
    Settle();
    {
        std::lock_guard lk(g_mu);
        // Both new entries share one unknown token, so refusing the switch drops them both.
        g_known.push_back({"expired@draskel.example", "dev-expired"});
        g_known.push_back({"twin@draskel.example", "dev-expired"});
    }
    // The menu starts open and the focus flag off, so the test can see StartSwitch close the menu
    // at once and the refusal set the focus.
    g_accMenu = true;
    g_focusLogin = false;
    StartSwitch({"expired@draskel.example", "dev-expired"});
    EXPECT_FALSE(g_accMenu);
    Settle();
    // A refusal that asks for a fresh sign-in keeps the current account. It puts the expired login
    // into the form, turns on add mode and names that account in the status.
    EXPECT_EQ(g_phase, Authed);  // the previous account stays current
    EXPECT_EQ(AccountCopy(), "demo@draskel.example");
    EXPECT_STREQ(g_login, "expired@draskel.example");
    EXPECT_EQ(Status(), "вход в expired@draskel.example истёк — введите пароль");
    EXPECT_TRUE(g_focusLogin);
    EXPECT_TRUE(g_addMode);
    EXPECT_EQ(KnownLogins(), std::vector<std::string>{"demo@draskel.example"});

    // A good switch makes the other account current without a password.
    std::string admin = Device("admin@draskel.example", "admin-pass");
    StartSwitch({"admin@draskel.example", admin});
    Settle();
    EXPECT_EQ(g_phase, Authed);
    EXPECT_EQ(AccountCopy(), "admin@draskel.example");
    EXPECT_EQ(KnownLogins(), (std::vector<std::string>{"admin@draskel.example", "demo@draskel.example"}));
    EXPECT_FALSE(g_addMode);
    // Switching to the administrator account runs the rights probe once, which sets g_isAdmin.
    EXPECT_TRUE(g_isAdmin);  // the rights probe ran
    EXPECT_EQ(g_adminProbe, 1);
}

TEST_F(FlowsTest, FeedKeepsTheLastGoodCopyAndDeliversPictures) {
    FetchFeedAsync();
    Settle();
    {
        std::lock_guard lk(g_mu);
        // The feed carries three pictures. Slot 1 is 140x56 BGRA, which is 140*56*4 = 31360 bytes.
        // The pending list is then cleared before the next fetch.
        ASSERT_TRUE(g_feed.ok);
        EXPECT_TRUE(g_feedTried);
        ASSERT_EQ(g_pendingImgs.size(), 3u);
        EXPECT_EQ(g_pendingImgs[1].slot, 1);
        EXPECT_EQ(g_pendingImgs[1].bgra.size(), 140u * 56u * 4u);
        g_pendingImgs.clear();
    }
    EXPECT_FALSE(g_feedLoading);
    // The fake now answers the site with a 500 HTML page. The failed fetch must leave the earlier
    // feed in place, still ok with three news items.
    fake_->Control("POST", "/_ctl/site", {{"fail", "500html"}});
    FetchFeedAsync();
    Settle();
    // Passing null removes the forced failure.
    fake_->Control("POST", "/_ctl/site", {{"fail", nullptr}});
    std::lock_guard lk(g_mu);
    EXPECT_TRUE(g_feed.ok);
    EXPECT_EQ(g_feed.news.size(), 3u);
}

// A picture of 1 x 1,000,000 once took the scaled whole into memory (86 GB)
// inside the feed worker and ended the launcher at every start.
TEST_F(FlowsTest, FeedSurvivesALongThinPicture) {
    // The picture's pixel buffer is one million bytes, all set to 90, and it is served raw as the
    // first news picture.
    std::string png = test::MakePng(1, 1000000, 1, std::vector<uint8_t>(1000000, 90));
    fake_->Route({{"method", "GET"},
                  {"path", "/img/news1.png"},
                  {"raw_b64", test::Base64("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"
                                           "Content-Length: " +
                                           std::to_string(png.size()) + "\r\n\r\n" + png)}});
    FetchFeedAsync();
    Settle();
    std::lock_guard lk(g_mu);
    ASSERT_EQ(g_pendingImgs.size(), 3u);
    EXPECT_EQ(g_pendingImgs[0].slot, 0);
    // The picture still arrives in slot 0, scaled to 147x56 BGRA (147*56*4 = 32928 bytes), with
    // its first byte within 2 of 90.
    ASSERT_EQ(g_pendingImgs[0].bgra.size(), 147u * 56u * 4u);
    EXPECT_NEAR(g_pendingImgs[0].bgra[0], 90, 2);
    g_pendingImgs.clear();
}

TEST_F(FlowsTest, ProfileTokenIsRenewedOnlyNearItsExpiry) {
    // With 60 seconds left the token is stale, so the session is renewed before the profile fetch.
    // With 61 seconds left the token is used as it stands, and its "sig" signature is refused.
    for (auto [left, renewed] : {std::pair<int, bool>{60, true}, {61, false}}) {
        // Resetting the fake also zeroes its request log, so each round's Count starts from
        // nothing.
        fake_->Reset();  // also forgets the service's device tokens
        std::string dev = Device("demo@draskel.example", "draskel-demo");
        {
            std::lock_guard lk(g_mu);
            g_device = dev;
            g_ptok = {"demo@draskel.example", static_cast<int64_t>(std::time(nullptr)) + left, "sig"};
        }
        FetchProfileAsync();
        Settle();
        EXPECT_EQ(Count("/launcher/session"), renewed ? 1 : 0) << left;
        EXPECT_EQ(Count("/launcher/profile"), 1) << left;
        std::lock_guard lk(g_mu);
        EXPECT_EQ(g_profile.ok, renewed) << left;  // the stale signature is refused by the site
    }
}

TEST_F(FlowsTest, AcceptanceAfterAnAccountSwitchChangesNothing) {
    std::string fresh = Device("fresh@draskel.example", "fresh-pass");
    {
        std::lock_guard lk(g_mu);
        g_device = fresh;
        g_eulaDoc.version = "2026-11";
        g_eula = {true, "2026-11", false, true};
        g_eulaMsg = "marker";  // the worker clears it once it has taken its inputs
    }
    // The 700 ms delay on the auth service keeps the acceptance request in flight while the test
    // swaps g_device.
    fake_->Control("POST", "/_ctl/auth", {{"delay_ms", 700}, {"fail", nullptr}});
    StartEulaAccept();
    EXPECT_TRUE(g_eulaBusy);
    // The test polls every 5 ms until the worker has emptied g_eulaMsg. After that point the
    // worker has read its inputs, and only then is the device changed.
    for (bool taken = false; !taken;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard lk(g_mu);
        taken = g_eulaMsg.empty();
    }
    {
        std::lock_guard lk(g_mu);
        g_device = "dev-someone-else";
    }
    Settle();
    fake_->Control("POST", "/_ctl/auth", {{"delay_ms", 0}});
    // The answer belongs to a device that is no longer current, so it is dropped: nothing is
    // accepted and no message is left.
    EXPECT_FALSE(g_eulaBusy);
    {
        std::lock_guard lk(g_mu);
        EXPECT_FALSE(g_eula.accepted);
        EXPECT_EQ(g_eulaMsg, "");
    }
    // The same acceptance for the current account goes through.
    {
        std::lock_guard lk(g_mu);
        g_device = fresh;
    }
    // With the original device current again and no delay left, the same acceptance succeeds.
    StartEulaAccept();
    Settle();
    std::lock_guard lk(g_mu);
    EXPECT_TRUE(g_eula.accepted);
}

TEST_F(FlowsTest, ProfileAndRightsOfTheAccountBeforeASwitchAreDropped) {
    std::string canon;
    ClearResult admin = RequestClearance("admin@draskel.example", "admin-pass", canon);
    ClearResult fresh = RequestClearance("fresh@draskel.example", "fresh-pass", canon);
    ASSERT_TRUE(admin.ok && fresh.ok);
    // The administrator's profile fetch and rights probe are held by the
    // services until after the switch (the probe's request comes after a
    // delayed challenge; the profile answer waits longer than that).
    fake_->Control("POST", "/_ctl/site", {{"delay_ms", 3000}});
    // The site is delayed 3 s and the auth service 1 s, so both of the administrator's answers are
    // still pending when the switch happens.
    fake_->Control("POST", "/_ctl/auth", {{"delay_ms", 1000}});
    AcceptLogin("admin@draskel.example", admin.device, admin.profile, admin.eula);
    // The loop waits up to 3000 x 10 ms = 30 s, until both the profile request and the rights
    // probe have reached the fake.
    for (int i = 0; i < 3000 && !(Count("/launcher/profile") && Count("/launcher/testaccess")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Count("/launcher/profile"), 1);
    ASSERT_EQ(Count("/launcher/testaccess"), 1);
    {
        // Only the new account is remembered: its rights cannot come through
        // another remembered account.
        std::lock_guard lk(g_mu);
        g_known.clear();
    }
    AcceptLogin("fresh@draskel.example", fresh.device, fresh.profile, fresh.eula);
    Settle();
    fake_->Control("POST", "/_ctl/site", {{"delay_ms", 0}});
    fake_->Control("POST", "/_ctl/auth", {{"delay_ms", 0}});

    // None of the administrator's late answers may apply: rights, test host and port stay empty,
    // and the profile is fresh's own.
    EXPECT_FALSE(g_isAdmin);
    std::lock_guard lk(g_mu);
    EXPECT_TRUE(g_profile.ok) << g_profile.error;
    EXPECT_EQ(g_profile.email, "fresh@draskel.example");
    EXPECT_EQ(g_testHost, "");
    EXPECT_EQ(g_testPort, 0);
    // The probe outcome waiting for the frame is the new account's own.
    EXPECT_EQ(g_adminProbe, 2);
    // The pending probe outcome is tagged with the new account's login.
    EXPECT_EQ(g_adminProbeFor, "fresh@draskel.example");
}

TEST_F(FlowsTest, ForgetSavedAndForgetLogin) {
    std::string dev = Device("demo@draskel.example", "draskel-demo");
    AcceptLogin("demo@draskel.example", dev, {}, {});
    Settle();
    {
        std::lock_guard lk(g_mu);
        // Two extra entries share the token "shared". Forgetting by token removes both and leaves
        // the current account alone.
        g_known.push_back({"x@x", "shared"});
        g_known.push_back({"y@x", "shared"});
    }
    ForgetSaved("shared");
    Settle();
    EXPECT_EQ(KnownLogins(), std::vector<std::string>{"demo@draskel.example"});
    EXPECT_EQ(AccountCopy(), "demo@draskel.example");

    // Forgetting the login with a message signs out, empties the list, shows that message and
    // moves focus to the login field.
    ForgetLogin("лицензионное соглашение не принято");
    Settle();
    EXPECT_EQ(g_phase, NeedLogin);
    EXPECT_TRUE(KnownLogins().empty());
    EXPECT_EQ(Status(), "лицензионное соглашение не принято");
    EXPECT_TRUE(g_focusLogin);
    // The service forgot the token as well.
    EXPECT_TRUE(RequestSession(dev, false).relogin);
}

}  // namespace
}  // namespace dkl
