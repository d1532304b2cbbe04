#include "report/service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/fake_https.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using nlohmann::json;

TEST(ReportService, SettingsReplyOnTopOfTheDefaults) {
    const ReportInfo def;
    EXPECT_FALSE(def.fetched);
    EXPECT_TRUE(def.enabled);
    EXPECT_EQ(def.consentVersion, 1);
    EXPECT_EQ(def.title, "Помогите нам сделать игру лучше");
    EXPECT_EQ(def.points.size(), 3u);
    EXPECT_EQ(def.accept, "Отправлять отчёты");
    EXPECT_EQ(def.decline, "Не сейчас");
    EXPECT_EQ(def.policyUrl, "https://draskel.example/privacy#p-reports");

    struct Case {
        const char* what;
        std::string body;
        bool fetched, enabled;
        int version;
        std::string title;
        std::vector<std::string> points;
        std::string policy, manual;
    } cases[] = {
        {"not JSON", "<html>", false, true, 1, def.title, def.points, def.policyUrl,
         def.manualText},
        {"not an object", "[1,2]", true, true, 1, def.title, def.points, def.policyUrl,
         def.manualText},
        {"disabled keeps the texts", R"({"enabled":false})", true, false, 1, def.title, def.points,
         def.policyUrl, def.manualText},
        {"strings of a mixed array",
         R"({"consent":{"points":["a",5,"b"],"version":4}})",
         true,
         true,
         4,
         def.title,
         {"a", "b"},
         def.policyUrl,
         def.manualText},
        {"empty array",
         R"({"consent":{"points":[]}})",
         true,
         true,
         1,
         def.title,
         {},
         def.policyUrl,
         def.manualText},
        {"points not an array", R"({"consent":{"points":"x"}})", true, true, 1, def.title,
         def.points, def.policyUrl, def.manualText},
        {"every key",
         R"({"enabled":true,"policy_url":"https://p/","consent":{"version":2,
          "title":"T","points":["p"]},"manual":{"text":"M"}})",
         true,
         true,
         2,
         "T",
         {"p"},
         "https://p/",
         "M"},
        {"mismatch ends the reading", R"({"policy_url":"https://p/","consent":{"version":"2",
          "title":"T"},"manual":{"text":"M"}})",
         true, true, 1, def.title, def.points, "https://p/", def.manualText},
    };
    for (const auto& c : cases) {
        ReportInfo info;
        ApplyReportInfo(info, c.body);
        EXPECT_EQ(info.fetched, c.fetched) << c.what;
        EXPECT_EQ(info.enabled, c.enabled) << c.what;
        EXPECT_EQ(info.consentVersion, c.version) << c.what;
        EXPECT_EQ(info.title, c.title) << c.what;
        EXPECT_EQ(info.points, c.points) << c.what;
        EXPECT_EQ(info.policyUrl, c.policy) << c.what;
        EXPECT_EQ(info.manualText, c.manual) << c.what;
        EXPECT_EQ(info.accept, def.accept) << c.what;
    }
}

TEST(ReportService, MultipartBodyByteForByte) {
    const std::string b = ReportBoundary(0xAB, 0x1234);
    EXPECT_EQ(b, "----dkreport000000ab00001234");
    const std::string text = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    EXPECT_EQ(
        ReportBody(b, "{}", "", "", "PK\x03\x04"),
        "--" + b + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n" + text + "{}\r\n--" + b +
            "\r\nContent-Disposition: form-data; name=\"bundle\"; "
            "filename=\"report.zip\"\r\nContent-Type: application/zip\r\n\r\nPK\x03\x04\r\n--" +
            b + "--\r\n");
    EXPECT_EQ(ReportBody(b, "{}", "Игра упала", "ник", ""),
              "--" + b + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n" + text +
                  "{}\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"comment\"\r\n" +
                  text + "Игра упала\r\n--" + b +
                  "\r\nContent-Disposition: form-data; name=\"contact\"\r\n" + text + "ник\r\n--" +
                  b + "--\r\n");
}

TEST(ReportService, RefusalTexts) {
    struct Case {
        int status;
        std::string body, transport, want;
    } cases[] = {
        {429, R"({"error":"rate_limited"})", "", "слишком много отчётов подряд, попробуйте позже"},
        {500, R"({"error":"too_big"})", "", "отчёт слишком большой"},
        {503, R"({"error":"disabled"})", "", "приём отчётов временно выключен"},
        {500, "<html><body>500</body></html>", "", "сайт ответил 500"},
        {400, R"({"error":"bad_request"})", "", "сайт ответил 400"},
        {403, R"({"error":7})", "", "сайт ответил 403"},
        {0, "", "превышено время ожидания", "превышено время ожидания"},
        {0, "", "", "нет связи с сайтом"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReportRefusalText(c.status, c.body, c.transport), c.want) << c.body;
}

class ReportServiceFake : public test::SharedFake<ReportServiceFake> {
  protected:
    void SetUp() override {
        SharedFake::SetUp();
        ResetConfigForTest();
        Cfg().siteUrl = fake_->Url("/");
        Cfg().authBase.clear();
        Cfg().updateBase.clear();
        Cfg().reportUrl = fake_->Url("/launcher/report");
        SetAppDataDirForTest(data_.path());
        SetExeDirForTest(exe_.path());
        LogInit(data_.path());
    }
    void TearDown() override {
        LogResetForTest();
        SetAppDataDirForTest(L"");
        SetExeDirForTest(L"");
        ResetConfigForTest();
    }
    static ReportRequest Request() {
        ReportRequest r;
        r.kind = "manual";
        r.summary = "проверка";
        r.checkNetwork = false;
        r.gameDumps = false;
        return r;
    }
    json State() const { return fake_->Control("GET", "/_ctl/report/state"); }
    void Set(const json& j) const { fake_->Control("POST", "/_ctl/report", j); }
    test::TempDir data_, exe_;
};

TEST_F(ReportServiceFake, FetchSettings) {
    ReportInfo info = FetchReportInfo();
    EXPECT_TRUE(info.fetched);
    EXPECT_EQ(info.consentVersion, 3);
    EXPECT_EQ(info.manualText, "Опишите, что случилось, так мы быстрее найдём причину.");

    Set({{"fail", "500html"}});
    info = FetchReportInfo();
    EXPECT_FALSE(info.fetched);
    EXPECT_EQ(info.consentVersion, 1);

    Cfg().reportUrl.clear();
    info = FetchReportInfo();
    EXPECT_FALSE(info.fetched);
    EXPECT_FALSE(info.enabled);
    EXPECT_EQ(State()["info_requests"], 2);  // none without a URL
}

TEST_F(ReportServiceFake, UploadCarriesTheArchiveWithoutSecrets) {
    const char* login = "hero.player@gmail.example";
    test::WriteFile(data_ / L"launcher.log",
                    std::string("2026-01-05 10:00:01.000 вход: ") + login + "\r\n");
    Set({{"secrets", {login}}});
    ReportRequest req = Request();
    req.logins = {login};
    req.comment = "после боя игра закрылась";
    req.contact = "Тихий_Шторм";
    std::vector<std::string> stages;
    ReportSendResult r = SendReport(req, [&](const std::string& s) { stages.push_back(s); });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.error, "");
    json st = State();
    ASSERT_EQ(st["rejected"].size(), 0u) << st["rejected"].dump();
    ASSERT_EQ(st["accepted"].size(), 1u);
    const json& got = st["accepted"][0];
    EXPECT_EQ(got["code"], r.code);
    EXPECT_EQ(got["kind"], "manual");
    EXPECT_EQ(got["comment"], req.comment);
    EXPECT_EQ(got["contact"], req.contact);
    EXPECT_NE(std::find(got["files"].begin(), got["files"].end(), "launcher/launcher.log"),
              got["files"].end());
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.back().rfind("отправляем отчёт (", 0), 0u) << stages.back();
    const std::string log = test::LogText();
    EXPECT_NE(log.find("отчёт отправлен: " + r.code + " (manual, "), std::string::npos) << log;
}

TEST_F(ReportServiceFake, RefusalsAndOddAnswers) {
    struct Case {
        const char* what;
        json control;  // to the report plug-in
        json route;    // or a test route for the POST
        bool ok;
        std::string code, error;
    } cases[] = {
        {"too big",
         {{"refuse", "too_big"}, {"refuse_status", 500}},
         nullptr,
         false,
         "",
         "отчёт слишком большой"},
        {"HTML 500", {{"fail", "500html"}}, nullptr, false, "", "сайт ответил 500"},
        {"200 not JSON", {{"fail", "badjson"}}, nullptr, false, "", "некорректный ответ сайта"},
        {"ok without code", nullptr, {{"body", R"({"ok":true})"}}, true, "", ""},
        {"ok of the wrong type",
         nullptr,
         {{"body", R"({"ok":"yes","code":"X"})"}},
         false,
         "",
         "некорректный ответ сайта"},
    };
    for (const auto& c : cases) {
        fake_->Reset();
        if (!c.control.is_null()) Set(c.control);
        if (!c.route.is_null()) {
            json route = c.route;
            route["method"] = "POST";
            route["path"] = "/launcher/report";
            fake_->Route(route);
        }
        const size_t before = test::LogText().size();
        ReportSendResult r = SendReport(Request());
        EXPECT_EQ(r.ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(r.code, c.code) << c.what;
        }
        EXPECT_EQ(r.error, c.error) << c.what;
        const std::string log = test::LogText().substr(before);
        // One line per upload that reached the network.
        const char* line = c.ok ? "отчёт отправлен: " : "отчёт: не отправлен — ";
        EXPECT_NE(log.find(line), std::string::npos) << c.what << "\n" << log;
    }
}

TEST_F(ReportServiceFake, NoUrlOrNoConnection) {
    Cfg().reportUrl.clear();
    ReportSendResult r = SendReport(Request());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "отправка отчётов отключена");
    EXPECT_EQ(test::LogText().find("отчёт: не отправлен"), std::string::npos);

    // A loopback port nobody listens on: the HTTPS client's transport text.
    Cfg().reportUrl = "https://127.0.0.1:9/launcher/report";
    r = SendReport(Request());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_NE(r.error.find("связи"), std::string::npos) << r.error;
    EXPECT_NE(test::LogText().find("отчёт: не отправлен — " + r.error), std::string::npos);
}

}  // namespace
}  // namespace dkl
