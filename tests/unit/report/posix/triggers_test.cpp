#include "report/triggers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "account/login_proxy.h"
#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "net/crypto.h"
#include "report/bundle.h"
#include "report/report_platform.h"
#include "support/app_scope.h"
#include "support/fake_https.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace dkl {
namespace {

using nlohmann::json;

TEST(ReportTriggers, GameCrashTexts) {
    EXPECT_EQ(GameCrashCode(0xC0000005u), "game_crash_C0000005");
    EXPECT_EQ(GameCrashCode(0xC0000409u), "game_crash_C0000409");
    EXPECT_EQ(GameCrashSummary("zerkal", 0xC0000005u, 75),
              "Клиент zerkal закрылся с ошибкой 0xC0000005 через 75 с после запуска");
    // Cut to 159 bytes like the fixed buffer, but never inside a character:
    // some of these lengths put byte 159 in the middle of a Cyrillic letter.
    for (size_t n = 50; n < 70; ++n) {
        const std::string s = GameCrashSummary(std::string(n, 'x'), 0xC0000005u, 4000000000u);
        EXPECT_LE(s.size(), 159u) << n;
        EXPECT_GE(s.size(), 158u) << n;
        EXPECT_EQ(s.rfind("Клиент " + std::string(n, 'x'), 0), 0u) << n;
        EXPECT_NO_THROW(json(s).dump(-1, ' ', false, json::error_handler_t::strict)) << n;
    }
}

class TriggersTest : public test::SharedFake<TriggersTest> {
  protected:
    void SetUp() override {
        SharedFake::SetUp();
        scope_.emplace(exe_.path(), data_.path(), data_.path());
        Cfg().siteUrl = fake_->Url("/");
        Cfg().authBase.clear();
        Cfg().updateBase.clear();
        Cfg().reportUrl = fake_->Url("/launcher/report");
        Cfg().servers[0].gameHost = "127.0.0.1";
        Cfg().servers[1].gameHost = "127.0.0.2";
        UserPrefs().reports = 1;
    }
    void TearDown() override { scope_.reset(); }
    json Accepted() const {
        json st = fake_->Control("GET", "/_ctl/report/state");
        EXPECT_EQ(st["rejected"].size(), 0u) << st["rejected"].dump();
        return st["accepted"];
    }
    test::TempDir exe_, data_;
    std::optional<test::AppScope> scope_;
};

TEST_F(TriggersTest, RequestFromTheState) {
    for (const wchar_t* d : {L"vornik", L"vornik_classic", L"zerkal", L"test"}) EnsureDir(exe_ / d);
    {
        std::lock_guard lk(g_mu);
        g_known = {{"a.one@draskel.example", "d1"}, {"b.two@draskel.example", "d2"}};
        g_account = "b.two@draskel.example";
        g_testHost = "127.0.0.9";
        g_status = "нет связи с сервером";
        g_statusIsError = true;
        g_copyProg[1].text = "Отменено";
        g_running.push_back({});
    }
    UserPrefs().lastLogin = "last@draskel.example";
    UserPrefs().installId = "11111111-2222-4333-8444-555555555555";
    UserPrefs().uiScale = 125;
    g_copyClassic[0] = true;
    g_copyOk[0] = true;
    g_phase = Authed;
    g_server = 1;
    g_proxyOk = true;

    struct Case {
        int server;
        std::vector<std::pair<std::string, bool>> copies;  // slug, classic
        std::vector<std::string> ping;
    } cases[] = {
        {-1,
         {{"vornik", false}, {"vornik", true}, {"zerkal", false}, {"test", false}},
         {"127.0.0.1", "127.0.0.2", "127.0.0.9"}},
        {0, {{"vornik", true}}, {"127.0.0.1", "127.0.0.9"}},
        {1, {{"zerkal", false}}, {"127.0.0.2", "127.0.0.9"}},
        {2, {{"test", false}}, {"127.0.0.9"}},
    };
    for (const auto& c : cases) {
        ReportRequest r = MakeReportRequest("auto", c.server);
        EXPECT_EQ(r.kind, "auto");
        EXPECT_EQ(r.server, c.server);
        EXPECT_TRUE(r.gameDumps && r.checkNetwork);
        EXPECT_EQ(r.installId, "11111111-2222-4333-8444-555555555555");
        std::vector<std::pair<std::string, bool>> copies;
        for (const auto& rc : r.copies) copies.push_back({rc.slug, rc.classic});
        EXPECT_EQ(copies, c.copies) << c.server;
        EXPECT_EQ(r.pingHosts, c.ping) << c.server;
        EXPECT_EQ(r.logins,
                  (std::vector<std::string>{"a.one@draskel.example", "b.two@draskel.example",
                                            "b.two@draskel.example", "last@draskel.example"}));
    }
    EXPECT_EQ(MakeReportRequest("auto", 0).copies.at(0).dir, exe_ / L"vornik_classic");
    EXPECT_EQ(MakeReportRequest("manual", -1).stateText,
              "фаза: Authed\n"
              "выбран сервер: zerkal\n"
              "формат: vornik=classic, zerkal=wide\n"
              "админ-вид: нет, прокси входа: ok\n"
              "socks: нет, масштаб окна: 125, dpi_fix: 0\n"
              "строка состояния: нет связи с сервером (ошибка)\n"
              "копия vornik: файлы в порядке\n"
              "копия zerkal: не проверена/ошибка — Отменено\n"
              "копия test: не проверена/ошибка\n"
              "запущено клиентов: 1\n");
}

// After a session (remembered accounts with device tokens, the current
// device token, a ticket handed to the client, the player's home and user
// name in paths, a crash dump of the launcher), the report built from the
// state carries none of those secrets, whatever form a log line gave them.
TEST_F(TriggersTest, ReportAfterASessionCarriesNoneOfItsSecrets) {
    const std::string home = Narrow(data_.path()) + "/home/vasya.k";
    report_platform::SetIdentityForTest([&] {
        return report_platform::Identity{Widen(home), L"vasya.k", L"VASYA-DESKTOP"};
    });
    const std::string login = "vasya.pupkin@mail.example";
    const std::string tokenA = "9f8e7d6c5b4a39210fedcba9", tokenB = "a1b2c3d4e5f60718293a4b5c";
    const std::string ticket = "5f3c9a1b77e04d2c";
    {
        std::lock_guard lk(g_mu);
        g_known = {{login, tokenA}, {"other@mail.example", tokenB}};
        g_account = login;
        g_device = tokenA;
    }
    AuthProxyClearForTest();
    AuthProxyArm(login, ticket);
    const std::string hwid = DeviceHwid();
    // What a careless line could leave in the log, in every form seen.
    Log("clearance ok login=%s", login.c_str());
    Log("webauth: Authorization: Bearer %s", tokenB.c_str());
    Log("authproxy: ticket %s выдан, rsid=%s", ticket.c_str(), tokenA.c_str());
    Log("устройство %s, токен %s", hwid.c_str(), tokenB.c_str());
    Log("вход: password=correct horse battery staple");
    Log("почта vasya.pupkin%%40mail.example и vasya.pupkin(at)mail.example");
    Log("открыт %s/Games/Draskel пользователем vasya.k", home.c_str());
    // The launcher's crash dump as the POSIX handler writes it.
    const std::wstring dump = JoinPath(data_.path(), L"crash/DKLauncher_1.dmp");
    test::WriteFile(dump, std::string(kTextDumpHead) + "version 0.1.0 build 33\nbacktrace:\n" +
                              home + "/Games/Draskel/dklauncher(+0x1f2e)[0x55d0]\nmaps:\n" +
                              "55d0-55e0 r-xp 00000000 08:01 12 " + home +
                              "/Games/Draskel/dklauncher\nticket=" + ticket + "\n");

    ReportRequest req = MakeReportRequest("crash", -1);
    req.launcherDump = dump;
    req.checkNetwork = false;
    std::string zip, meta;
    ASSERT_TRUE(BuildReportZipImpl(req, zip, meta));
    const std::wstring zipPath = JoinPath(data_.path(), L"r.zip");
    test::WriteFile(zipPath, zip);
    const std::string all = Narrow(JoinPath(data_.path(), L"all.txt"));
    ASSERT_EQ(std::system(("unzip -p '" + Narrow(zipPath) + "' > '" + all + "'").c_str()), 0);
    const std::string text = AsciiLower(test::ReadFile(Widen(all)) + meta);
    EXPECT_NE(text.find("backtrace:"), std::string::npos) << "the dump is in the report";
    EXPECT_NE(text.find("%userprofile%/games/draskel/dklauncher"), std::string::npos);
    for (const std::string& secret :
         {login, tokenA, tokenB, ticket, hwid, home, std::string("vasya.k"),
          std::string("vasya.pupkin"), std::string("horse battery"), std::string("vasya-desktop")})
        EXPECT_EQ(text.find(AsciiLower(secret)), std::string::npos) << "survived: " << secret;
    report_platform::SetIdentityForTest(nullptr);
    AuthProxyClearForTest();
}

TEST_F(TriggersTest, AutomaticReportOnlyWithConsentAndWithinTheLimit) {
    auto send = [](const std::string& code) {
        SendAutoReport("auto", 0, code, "Клиент не запустился: x", L"");
        WaitReportWorkers();
    };
    UserPrefs().reports = 0;
    send("launch_failed");
    UserPrefs().reports = 2;
    send("launch_failed");
    UserPrefs().reports = 1;
    g_shot = true;
    send("launch_failed");
    g_shot = false;
    Cfg().reportUrl.clear();
    send("launch_failed");
    Cfg().reportUrl = fake_->Url("/launcher/report");
    g_repBusy = true;  // another report runs: dropped, not queued
    send("launch_failed");
    EXPECT_TRUE(g_repBusy);
    g_repBusy = false;
    EXPECT_EQ(Accepted().size(), 0u);
    EXPECT_FALSE(PathExists(data_ / L"reports.log"));

    send("launch_failed");
    send("launch_failed");  // the same key within 24 hours
    send("update_failed_vornik");
    const json got = Accepted();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["error_code"], "launch_failed");
    EXPECT_EQ(got[0]["kind"], "auto");
    EXPECT_EQ(got[1]["error_code"], "update_failed_vornik");
    EXPECT_FALSE(g_repBusy);

    // A refusal only leaves log lines.
    fake_->Control("POST", "/_ctl/report", {{"refuse", "rate_limited"}});
    send("update_failed_zerkal");
    EXPECT_NE(test::LogText().find("автоотчёт update_failed_zerkal не отправлен: слишком много "
                                   "отчётов подряд, попробуйте позже"),
              std::string::npos);
    EXPECT_FALSE(g_repBusy);
}

TEST_F(TriggersTest, QueuedFailuresOneReportPerFrame) {
    {
        std::lock_guard lk(g_mu);
        g_gameExits = {{1, 0xC0000005u, 75}, {0, 0xC0000409u, 3}};
        g_updFailIdx = 1;
        g_updFailErr = "нет места на диске";
        g_launchFailErr = "клиент не найден";
    }
    ProcessAutoReports();
    WaitReportWorkers();
    {
        std::lock_guard lk(g_mu);
        EXPECT_TRUE(g_gameExits.empty());
        EXPECT_EQ(g_updFailIdx, -1);
        EXPECT_EQ(g_launchFailErr, "");
    }
    json got = Accepted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["kind"], "crash");
    EXPECT_EQ(got[0]["error_code"], "game_crash_C0000005");
    EXPECT_EQ(got[0]["summary"],
              "Клиент zerkal закрылся с ошибкой 0xC0000005 через 75 с после запуска");
    EXPECT_EQ(got[0]["meta"]["server"], "zerkal");

    // The next frame finds nothing queued; a new failure goes on its own.
    ProcessAutoReports();
    {
        std::lock_guard lk(g_mu);
        g_updFailIdx = 0;
        g_updFailErr = "нет места на диске";
    }
    ProcessAutoReports();
    WaitReportWorkers();
    got = Accepted();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1]["error_code"], "update_failed_vornik");
    EXPECT_EQ(got[1]["summary"], "Файлы игры не обновились: нет места на диске");
}

TEST_F(TriggersTest, ManualReportPublishesItsOutcome) {
    std::strcpy(g_repComment, "после обновления не запускается");
    std::strcpy(g_repContact, "Тихий_Шторм");
    g_repDumps = false;
    g_launcherDump = data_ / L"crash/launcher-20260101-000000.dmp";
    test::WriteFile(g_launcherDump, "signal 11 SIGSEGV\n");
    StartManualReport();
    EXPECT_EQ(g_repDlg, 2);
    EXPECT_TRUE(g_launcherDump.empty());
    // Typing on after the start does not change the report under way.
    std::strcpy(g_repComment, "другой текст");
    WaitReportWorkers();
    EXPECT_TRUE(g_repDone);
    EXPECT_FALSE(g_repBusy);
    json got = Accepted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["kind"], "manual");
    EXPECT_EQ(got[0]["summary"], "Отчёт отправлен игроком из настроек");
    EXPECT_EQ(got[0]["comment"], "после обновления не запускается");
    EXPECT_EQ(got[0]["contact"], "Тихий_Шторм");
    EXPECT_EQ(got[0]["meta"]["dumps"].size(), 1u);  // the launcher's dump only
    {
        std::lock_guard lk(g_mu);
        EXPECT_EQ(g_repCode, got[0]["code"].get<std::string>());
        EXPECT_EQ(g_repErr, "");
        EXPECT_EQ(g_repStage.rfind("отправляем отчёт (", 0), 0u) << g_repStage;
    }

    // A refusal, and a report with no service at all, while consent is refused.
    UserPrefs().reports = 2;
    fake_->Control("POST", "/_ctl/report", {{"refuse", "too_big"}, {"refuse_status", 413}});
    StartManualReport();
    WaitReportWorkers();
    {
        std::lock_guard lk(g_mu);
        EXPECT_EQ(g_repErr, "отчёт слишком большой");
    }
    Cfg().reportUrl.clear();
    StartManualReport();
    WaitReportWorkers();
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_repErr, "отправка отчётов отключена");
}

TEST_F(TriggersTest, ServiceSettingsInTheBackground) {
    auto requests = [&] {
        return fake_->Control("GET", "/_ctl/report/state")["info_requests"].get<int>();
    };
    g_repInfoLoading = true;  // one fetch at a time
    FetchReportInfoAsync();
    WaitReportWorkers();
    EXPECT_EQ(requests(), 0);
    g_repInfoLoading = false;
    g_shot = true;  // nothing in a demonstration
    FetchReportInfoAsync();
    WaitReportWorkers();
    EXPECT_EQ(requests(), 0);
    g_shot = false;

    FetchReportInfoAsync();
    WaitReportWorkers();
    EXPECT_EQ(requests(), 1);
    EXPECT_FALSE(g_repInfoLoading);
    std::lock_guard lk(g_mu);
    EXPECT_TRUE(g_repInfo.fetched);
    EXPECT_EQ(g_repInfo.consentVersion, 3);
}

}  // namespace
}  // namespace dkl
