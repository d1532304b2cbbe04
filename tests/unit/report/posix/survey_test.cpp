#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "report/survey.h"
#include "support/fake_https.h"
#include "util/files.h"

namespace dkl {
namespace {

using nlohmann::json;

std::string B64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
    out.resize(size_t(n));
    return out;
}

std::string HttpDate(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// A reply written byte by byte, so the fake adds no Date of its own.
json RawRoute(const std::string& path, const std::string& headers) {
    return {{"method", "GET"},
            {"path", path},
            {"raw_b64", B64("HTTP/1.1 200 OK\r\n" + headers +
                            "Content-Length: 2\r\nConnection: close\r\n\r\nok")}};
}

// Whether this machine lets us open an unprivileged ICMP socket at all.
bool IcmpAllowed() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TEST(Survey, GameRootFlags) {
    struct Case {
        const wchar_t* dir;
        bool pf, od, dd, na;
    } cases[] = {
        {L"C:\\Program Files (x86)\\Draskel", true, false, false, false},
        {L"D:\\My program files\\Draskel", false, false, false, false},  // no separator before
        {L"C:\\Users\\u\\OneDrive\\Desktop\\Draskel", false, true, true, false},
        {L"/home/u/Downloads/Draskel", false, false, true, false},
        {L"/home/u/Игры/Draskel", false, false, false, true},
    };
    for (const auto& c : cases) {
        json f = GameRootFlags(c.dir, false);
        EXPECT_EQ(f["program_files"], c.pf) << Narrow(c.dir);
        EXPECT_EQ(f["onedrive"], c.od) << Narrow(c.dir);
        EXPECT_EQ(f["desktop_or_downloads"], c.dd) << Narrow(c.dir);
        EXPECT_EQ(f["non_ascii_path"], c.na) << Narrow(c.dir);
        EXPECT_EQ(f["network_drive"], false);
    }
}

TEST(Survey, DateHeader) {
    struct Case {
        const char* headers;
        bool ok;
        int64_t want;
    } cases[] = {
        {"Server: x\r\nDate: Thu, 01 Jan 2026 00:00:10 GMT\r\n", true, 1767225610},
        {"date: Sun, 29 Feb 2032 23:59:59 GMT\r\n", true, 1961711999},
        {"Server: x\r\n", false, 0},
        {"Date: 2026-01-01T00:00:00Z\r\n", false, 0},
        {"Date: Thu, 01 jan 2026 00:00:10 GMT\r\n", false, 0},  // month case matters
    };
    for (const auto& c : cases) {
        int64_t t = 0;
        EXPECT_EQ(ParseDateHeader(c.headers, t), c.ok) << c.headers;
        if (c.ok) {
            EXPECT_EQ(t, c.want) << c.headers;
        }
    }
}

TEST(Survey, SystemInfoOnThisMachine) {
    std::string gpu;
    json o = SystemInfo(Widen("/tmp"), gpu);
    EXPECT_FALSE(o["os"].get<std::string>().empty());
    EXPECT_GE(o["cpu_threads"].get<int>(), 1);
    EXPECT_NE(o["ram"].get<std::string>().find(" (свободно "), std::string::npos);
    EXPECT_NE(o["disk_free"].get<std::string>().find(" из "), std::string::npos);
    EXPECT_EQ(gpu, "Direct3D 9 недоступен");
    EXPECT_EQ(o["gpus"], json::parse(R"([{"error": "Direct3DCreate9 failed"}])"));
    EXPECT_EQ(o["antivirus"], json::array());
    EXPECT_TRUE(o["admin"].is_boolean());
    EXPECT_TRUE(o["system_proxy"].is_string());
    EXPECT_EQ(o["game_root_flags"].size(), 5u);
}

TEST(Survey, SystemProxyDropsCredentials) {
    setenv("https_proxy", "http://bob:hunter2@proxy.example:3128", 1);
    std::string gpu;
    json o = SystemInfo(Widen("/tmp"), gpu);
    unsetenv("https_proxy");
    EXPECT_EQ(o["system_proxy"], "http://proxy.example:3128");
}

class NetworkCheckTest : public test::SharedFake<NetworkCheckTest> {
  protected:
    void SetUp() override {
        SharedFake::SetUp();
        ResetConfigForTest();
    }
    void TearDown() override { ResetConfigForTest(); }
};

TEST_F(NetworkCheckTest, EndpointsClockAndPing) {
    const time_t behind = std::time(nullptr) - 3600;  // the site's clock is an hour behind
    fake_->Route(RawRoute("/site", "Date: " + HttpDate(behind) + "\r\n"));
    fake_->Route({{"method", "GET"},
                  {"path", "/upd/channels/vornik/manifest.dkm"},
                  {"status", 200},
                  {"body", "m"}});
    Cfg().siteUrl = fake_->Url("/site");
    Cfg().authBase = fake_->Url("/auth");
    Cfg().updateBase = fake_->Url("/upd");

    std::string text;
    json o = NetworkCheck({"127.0.0.1", "", "127.0.0.1", "no-such-host.invalid"}, text);

    EXPECT_EQ(o["сайт"]["url"], fake_->Url("/site"));
    EXPECT_EQ(o["сайт"]["status"], 200);
    EXPECT_EQ(o["авторизатор"]["url"], fake_->Url("/auth/"));
    EXPECT_EQ(o["авторизатор"]["status"], 404);
    EXPECT_EQ(o["обновления"]["status"], 200);
    EXPECT_FALSE(o["сайт"].contains("error"));
    const int64_t skew = o["clock_skew_s"];
    EXPECT_GE(skew, 3600);
    EXPECT_LT(skew, 3600 + 120);
    EXPECT_EQ(o["socks"], "нет");

    // Each host once; an unknown name cannot be resolved; the loopback
    // answers wherever the system lets us open an ICMP socket.
    ASSERT_EQ(o["ping"].size(), 2u);
    EXPECT_EQ(o["ping"]["no-such-host.invalid"], -2);
    const int loop = o["ping"]["127.0.0.1"];
    if (IcmpAllowed()) {
        EXPECT_GE(loop, 0);
    } else {
        EXPECT_EQ(loop, -3);
    }

    const std::string site = "сайт: " + fake_->Url("/site") + " → 200, ";
    EXPECT_EQ(text.rfind(site, 0), 0u) << text;
    EXPECT_NE(text.find(" мс\nразница часов с сервером: " + std::to_string(skew) +
                        " с\nавторизатор: " + fake_->Url("/auth/") + " → 404, "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ping no-such-host.invalid: нет ответа\n"), std::string::npos) << text;
    EXPECT_EQ(fake_->Requests().size(), 3u);
}

TEST_F(NetworkCheckTest, NoUsableDateAndNoAnswer) {
    fake_->Route(RawRoute("/site", "Date: 2026-01-01T00:00:00Z\r\n"));
    Cfg().siteUrl = fake_->Url("/site");
    Cfg().authBase = "https://127.0.0.1:1";  // nothing listens there
    Cfg().updateBase.clear();
    Cfg().socksProxy.clear();
    std::string text;
    json o = NetworkCheck({}, text);
    EXPECT_FALSE(o.contains("clock_skew_s"));
    EXPECT_FALSE(o.contains("обновления"));
    EXPECT_EQ(o["авторизатор"]["status"], 0);
    const std::string err = o["авторизатор"]["error"];
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(text.find("разница часов"), std::string::npos);
    EXPECT_NE(text.find("авторизатор: https://127.0.0.1:1/ → нет ответа, "), std::string::npos)
        << text;
    EXPECT_NE(text.find(" мс (" + err + ")\n"), std::string::npos) << text;
    EXPECT_EQ(o["ping"], json::object());

    // Nothing configured: no checks at all, only the proxy note.
    Cfg().siteUrl.clear();
    Cfg().authBase.clear();
    Cfg().socksProxy = "127.0.0.1:1080";
    text.clear();
    EXPECT_EQ(NetworkCheck({}, text), json::parse(R"({"ping": {}, "socks": "задан"})"));
    EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace dkl
