/*
 * Tests the site-facing account helpers against a local HTTPS fake: text cleanup, upgrading links
 * to https, reading the launcher feed, the signed profile fetch and the licence document. SiteTest
 * points every configured site URL at the fake and sends the log to a temporary directory, so some
 * failures are checked through the log text. Serve installs a GET answer for one path. A later
 * Serve for the same path replaces the earlier one. Each test therefore runs its steps in order,
 * with each FetchX call seeing the route served just before it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/site.h"
#include "config/config.h"
#include "support/fake_https.h"
#include "support/test_support.h"
#include "util/log.h"

namespace dkl {
namespace {

using json = nlohmann::json;

// The cases show that emoji-class code points and joiners are removed, and the spaces around them
// collapse to one and are trimmed at the ends. Tabs and newlines are kept. A multi-byte sequence
// cut off at the end is dropped, while a lone continuation byte inside the text is copied as it
// is.
TEST(SiteText, CleanText) {
    struct {
        std::string in, want;
    } cases[] = {
        {"  два  слова \xF0\x9F\x98\x80 ", "два слова"},     // emoji dropped, spaces collapsed
        {"Турнир \xE2\x9A\x94\xEF\xB8\x8F кланов", "Турнир кланов"},  // U+2694 + variation selector
        {"a\tb\nc", "a\tb\nc"},                                 // other white space passes
        {"tail \xE2\x80", "tail"},                              // incomplete 3-byte tail dropped
        {"x\x80y", "x\x80y"},                                   // stray continuation byte copied
        {"«Ёлка» — 100 ×", "«Ёлка» — 100 ×"},
        {"keycap 1\xE2\x83\xA3 zwj\xE2\x80\x8D!", "keycap 1 zwj!"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CleanText(c.in), c.want) << c.in;
}

TEST(SiteText, Https) {
    EXPECT_EQ(Https("http://x/a.png"), "https://x/a.png");
    EXPECT_EQ(Https("https://x/"), "https://x/");
    EXPECT_EQ(Https("/news/3"), "/news/3");
    EXPECT_EQ(Https("HTTP://x"), "HTTP://x");
    EXPECT_EQ(Https(""), "");
}

class SiteTest : public test::SharedFake<SiteTest> {
protected:
    // The config is reset before the URLs are set, so a URL changed by an earlier test (such as
    // profileUrl with a query) cannot leak into this one. The log is opened last, in a fresh
    // directory, so LogText holds only this test's lines.
    void SetUp() override {
        SharedFake::SetUp();
        ResetConfigForTest();
        Cfg().feedUrl = fake_->Url("/launcher/feed");
        Cfg().profileUrl = fake_->Url("/launcher/profile");
        Cfg().eulaUrl = fake_->Url("/launcher/eula");
        Cfg().authBase = fake_->base();
        LogInit(logs.path());
    }
    // Releases the log so the fixture's temporary directory can be removed.
    void TearDown() override { LogResetForTest(); }
    // Status defaults to 200. The error cases pass 404, 500 or 502 to check the HTTP branch of
    // each fetch.
    void Serve(const std::string& path, const std::string& body, int status = 200) {
        fake_->Route({{"method", "GET"}, {"path", path}, {"status", status}, {"body", body}});
    }
    test::TempDir logs;
};

// Uses the fake's built-in feed. The server list does not follow the JSON order, and an entry
// outside the expected ids is not read. The two image checks fetch a PNG and a JPEG and decode
// both to a small cover size. A missing path and an empty URL both give an empty body rather than
// an error.
TEST_F(SiteTest, FeedFromTheSite) {
    Feed f = FetchFeed();
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(f.servers.size(), 2u);  // "zerkal" comes first in the JSON, "test" is not read
    EXPECT_EQ(f.servers[0].id, "vornik");
    EXPECT_EQ(f.servers[1].id, "zerkal");
    EXPECT_EQ(f.servers[0].online, 1234);
    ASSERT_EQ(f.news.size(), 3u);
    EXPECT_EQ(f.news[0].excerpt, "Регистрация команд открыта до конца недели. Призы — редкие реликвии.");
    EXPECT_EQ(f.news[2].url, "/news/3");
    EXPECT_EQ(f.links.registerUrl, fake_->Url("/register"));
    std::string png = FetchBytes(f.news[0].image, 5000);
    std::vector<uint8_t> px;
    EXPECT_TRUE(DecodeImageCover(png, 147, 56, px));
    std::string jpg = FetchBytes(f.news[2].image, 5000);
    EXPECT_EQ(jpg.substr(0, 2), "\xFF\xD8");
    EXPECT_TRUE(DecodeImageCover(jpg, 146, 56, px));
    EXPECT_EQ(FetchBytes(fake_->Url("/img/missing.png"), 5000), "");
    EXPECT_EQ(FetchBytes("", 5000), "");
}

// Integer online counts only: the string "12" and the float 1.5 both become -1. A missing title
// falls back to the id, and a missing "up" reads as false. A news entry that is not an object is
// skipped, and image and url are upgraded to https. With ok:false the news are dropped. HTTP 500
// and unparsable JSON fail with different log lines.
TEST_F(SiteTest, FeedShapes) {
    Serve("/launcher/feed", R"({"ok":true})");
    Feed f = FetchFeed();
    EXPECT_TRUE(f.ok);
    EXPECT_TRUE(f.servers.empty() && f.news.empty() && f.links.site.empty());

    Serve("/launcher/feed", R"({"ok":true,"servers":{"vornik":{"online":"12"},"zerkal":{"online":1.5,"up":true}},)"
                            R"("news":[1,{"title":"t","image":"http://pics/a.png","url":"http://x/n"}]})");
    f = FetchFeed();
    ASSERT_EQ(f.servers.size(), 2u);
    EXPECT_EQ(f.servers[0].online, -1);
    EXPECT_EQ(f.servers[0].title, "vornik");
    EXPECT_FALSE(f.servers[0].up);
    EXPECT_EQ(f.servers[1].online, -1);
    EXPECT_TRUE(f.servers[1].up);
    ASSERT_EQ(f.news.size(), 1u);
    EXPECT_EQ(f.news[0].image, "https://pics/a.png");
    EXPECT_EQ(f.news[0].url, "https://x/n");

    Serve("/launcher/feed", R"({"ok":false,"news":[{"title":"t"}]})");
    f = FetchFeed();
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(f.news.empty());

    Serve("/launcher/feed", "<html>oops</html>", 500);
    EXPECT_FALSE(FetchFeed().ok);
    EXPECT_NE(test::LogText().find("feed: HTTP 500 "), std::string::npos);
    Serve("/launcher/feed", "{broken");
    EXPECT_FALSE(FetchFeed().ok);
    EXPECT_NE(test::LogText().find("feed: не JSON"), std::string::npos);
}

// A token with exp 0 or an empty e-mail is refused locally; the unchanged connection count proves
// no request was sent.
TEST_F(SiteTest, ProfileNeedsAValidToken) {
    int before = fake_->Connections();
    EXPECT_EQ(FetchProfile({"e@x", 0, "sig"}).error, "нет подписи профиля");
    EXPECT_EQ(FetchProfile({"", 5, "sig"}).error, "нет подписи профиля");
    EXPECT_EQ(fake_->Connections(), before);

    std::string canon;
    // A real clearance gives a token signed by the fake, so the profile is fetched with a valid
    // signature.
    ClearResult c = RequestClearance("demo@draskel.example", "draskel-demo", canon);
    ASSERT_TRUE(c.ok) << c.error;
    Profile p = FetchProfile(c.profile);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.email, "demo@draskel.example");
    ASSERT_EQ(p.heroes.size(), 2u);
    EXPECT_EQ(p.heroes[0].hero, "Арделия");
    EXPECT_EQ(p.heroes[0].level, 47);
    EXPECT_EQ(p.heroes[0].playSeconds, 735120);
    EXPECT_EQ(p.heroes[0].rank, 12);
    EXPECT_FALSE(p.heroes[1].hasHero);
    EXPECT_EQ(p.heroes[1].rank, -1);

    // Changing only the e-mail keeps exp and sig, so the signature no longer matches.
    ProfileToken forged = c.profile;
    forged.email = "other@draskel.example";
    EXPECT_EQ(FetchProfile(forged).error, "подпись профиля не сходится");

    // A profile URL that already has a query gets '&'; the e-mail is encoded.
    Cfg().profileUrl = fake_->Url("/launcher/profile?lang=ru");
    // Reset clears the recorded requests, so log.back() below is the profile request. Parameters
    // follow in the order email, exp, sig, with '+' and '@' percent-encoded.
    fake_->Reset();
    Serve("/launcher/profile", R"({"ok":false})");
    EXPECT_EQ(FetchProfile({"a+b@x.y", 77, "s1g"}).error, "профиль недоступен");
    auto log = fake_->Requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["raw_path"], "/launcher/profile?lang=ru&email=a%2Bb%40x.y&exp=77&sig=s1g");
    // A non-JSON 502 gives the same error as ok:false.
    Serve("/launcher/profile", "not json", 502);
    EXPECT_EQ(FetchProfile({"a@x", 77, "s"}).error, "профиль недоступен");
}

// The error depends on the stage that fails. Empty sections, or a section with no items, count as
// empty text; ok:false; an unparsable body; and a non-200 status whose error names the code.
TEST_F(SiteTest, LicenceText) {
    EulaDoc d = FetchEula();
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.version, "2026-11");
    EXPECT_EQ(d.title, "Лицензионное соглашение");
    EXPECT_EQ(d.intro.size(), 2u);
    EXPECT_EQ(d.sections.size(), 6u);
    EXPECT_EQ(d.sections[0].items.size(), 6u);

    struct {
        const char* body;
        int status;
        const char* error;
    } cases[] = {
        {R"({"ok":true,"version":"v","sections":[]})", 200, "текст соглашения пуст"},
        {R"({"ok":true,"sections":[{"title":"s"}]})", 200, "текст соглашения пуст"},
        {R"({"ok":false})", 200, "сайт не отдал текст соглашения"},
        {"nope", 200, "некорректный ответ сайта"},
        {"{}", 404, "сайт ответил HTTP 404"},
    };
    for (const auto& c : cases) {
        Serve("/launcher/eula", c.body, c.status);
        EulaDoc bad = FetchEula();
        EXPECT_FALSE(bad.ok) << c.body;
        EXPECT_EQ(bad.error, c.error) << c.body;
    }
    // Non-string intro lines, non-object sections and null items are dropped. A document without a
    // title still gets the default title.
    Serve("/launcher/eula", R"({"ok":true,"version":"v","intro":["a",3],"sections":[7,{"title":"T","items":["i",null]}]})");
    d = FetchEula();
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.intro.size(), 1u);
    ASSERT_EQ(d.sections.size(), 1u);
    EXPECT_EQ(d.sections[0].items.size(), 1u);
    EXPECT_EQ(d.title, "Лицензионное соглашение");
}

}  // namespace
}  // namespace dkl
