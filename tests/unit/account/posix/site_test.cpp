#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/site.h"
#include "config/config.h"
#include "support/fake_https.h"
#include "support/test_support.h"
#include "util/log.h"

#include <stb_image_write.h>

namespace dkl {
namespace {

using json = nlohmann::json;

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

void AppendBytes(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<char*>(data), static_cast<size_t>(size));
}

TEST(SitePictures, CoverScalesAndCropsTheCentre) {
    // 400 x 100 picture whose red channel tells the column (x * 255 / 399)
    // and whose blue is constant, so the BGRA order shows too.
    std::vector<uint8_t> rgb(400 * 100 * 3);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 400; ++x) {
            uint8_t* p = &rgb[(y * 400 + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / 399);
            p[1] = 0;
            p[2] = 200;
        }
    std::string png;
    ASSERT_TRUE(stbi_write_png_to_func(AppendBytes, &png, 400, 100, 3, rgb.data(), 400 * 3));
    std::vector<uint8_t> out;
    ASSERT_TRUE(DecodeImageCover(png, 147, 56, out));
    ASSERT_EQ(out.size(), 147u * 56u * 4u);
    // Scale 0.56 gives 224 x 56; columns 38..184 are kept, i.e. source
    // columns from about 68 to 329.
    auto srcColumn = [&](int x) { return out[(28 * 147 + x) * 4 + 2] * 399.0 / 255.0; };
    EXPECT_NEAR(srcColumn(0), (38 + 0.5) / 0.56 - 0.5, 4.0);
    EXPECT_NEAR(srcColumn(146), (184 + 0.5) / 0.56 - 0.5, 4.0);
    EXPECT_EQ(out[0], 200);     // blue first
    EXPECT_EQ(out[3], 255);     // opaque
    test::TempDir logs;
    LogInit(logs.path());
    EXPECT_FALSE(DecodeImageCover("not a picture", 10, 10, out));
    EXPECT_NE(test::LogText().find("image: не удалось раскодировать картинку (13 байт)"), std::string::npos);
    EXPECT_FALSE(DecodeImageCover("", 10, 10, out));
    EXPECT_FALSE(DecodeImageCover(png, 0, 10, out));
    LogResetForTest();
}

// A grey PNG whose every pixel is value(x, y).
template <class Fn>
std::string GreyPng(int w, int h, Fn value) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[static_cast<size_t>(y) * w + x] = value(x, y);
    std::string png;
    stbi_write_png_to_func(AppendBytes, &png, w, h, 1, px.data(), w);
    return png;
}

// Signature and IHDR of a PNG of w x h (8-bit grey), then IEND: all a
// decoder needs to learn the size.
std::string PngHeaderOnly(uint32_t w, uint32_t h) {
    auto be = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(w) + be(h) +
           std::string("\x08\x00\x00\x00\x00", 5) + be(0) + be(0) + "IEND" + be(0);
}

// Long thin pictures are cropped before they are scaled (scaling them whole
// would take tens of gigabytes); a picture too large to decode is refused
// from its header.
TEST(SitePictures, LongThinPicturesAreCroppedHugeOnesRefused) {
    test::TempDir logs;
    LogInit(logs.path());
    std::vector<uint8_t> out;
    auto grey = [&out](int x, int y) { return out[(static_cast<size_t>(y) * 147 + x) * 4]; };

    // 1 x 1,000,000, dark at the top and light at the bottom: the centre
    // rows, mid grey, fill the card.
    std::string tall = GreyPng(1, 1000000, [](int, int y) { return y * 255 / 999999; });
    ASSERT_TRUE(DecodeImageCover(tall, 147, 56, out));
    ASSERT_EQ(out.size(), 147u * 56u * 4u);
    for (int y : {0, 55})
        for (int x : {0, 146}) EXPECT_NEAR(grey(x, y), 127, 3) << x << "," << y;

    // 4 x 4,000,000 with the columns 0, 85, 170, 255: the card spans the
    // four columns from dark to light.
    std::string thin = GreyPng(4, 4000000, [](int x, int) { return x * 85; });
    ASSERT_TRUE(DecodeImageCover(thin, 147, 56, out));
    ASSERT_EQ(out.size(), 147u * 56u * 4u);
    EXPECT_LT(grey(0, 0), 10);
    EXPECT_GT(grey(146, 55), 245);
    EXPECT_LT(grey(40, 28), grey(110, 28));
    EXPECT_EQ(grey(73, 0), grey(73, 55));

    // 16,000 x 16,000 (a gigabyte of pixels) and just above the limit.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{16000, 16000}, {8193, 8192}}) {
        std::string big = PngHeaderOnly(w, h);
        EXPECT_FALSE(DecodeImageCover(big, 147, 56, out)) << w;
    }
    EXPECT_NE(test::LogText().find("image: не удалось раскодировать картинку (" +
                                   std::to_string(PngHeaderOnly(1, 1).size()) + " байт)"),
              std::string::npos);
    LogResetForTest();
}

class SiteTest : public test::SharedFake<SiteTest> {
protected:
    void SetUp() override {
        SharedFake::SetUp();
        ResetConfigForTest();
        Cfg().feedUrl = fake_->Url("/launcher/feed");
        Cfg().profileUrl = fake_->Url("/launcher/profile");
        Cfg().eulaUrl = fake_->Url("/launcher/eula");
        Cfg().authBase = fake_->base();
        LogInit(logs.path());
    }
    void TearDown() override { LogResetForTest(); }
    void Serve(const std::string& path, const std::string& body, int status = 200) {
        fake_->Route({{"method", "GET"}, {"path", path}, {"status", status}, {"body", body}});
    }
    test::TempDir logs;
};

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

TEST_F(SiteTest, ProfileNeedsAValidToken) {
    int before = fake_->Connections();
    EXPECT_EQ(FetchProfile({"e@x", 0, "sig"}).error, "нет подписи профиля");
    EXPECT_EQ(FetchProfile({"", 5, "sig"}).error, "нет подписи профиля");
    EXPECT_EQ(fake_->Connections(), before);

    std::string canon;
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

    ProfileToken forged = c.profile;
    forged.email = "other@draskel.example";
    EXPECT_EQ(FetchProfile(forged).error, "подпись профиля не сходится");

    // A profile URL that already has a query gets '&'; the e-mail is encoded.
    Cfg().profileUrl = fake_->Url("/launcher/profile?lang=ru");
    fake_->Reset();
    Serve("/launcher/profile", R"({"ok":false})");
    EXPECT_EQ(FetchProfile({"a+b@x.y", 77, "s1g"}).error, "профиль недоступен");
    auto log = fake_->Requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["raw_path"], "/launcher/profile?lang=ru&email=a%2Bb%40x.y&exp=77&sig=s1g");
    Serve("/launcher/profile", "not json", 502);
    EXPECT_EQ(FetchProfile({"a@x", 77, "s"}).error, "профиль недоступен");
}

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
