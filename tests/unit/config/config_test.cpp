/*
 * Tests the launcher configuration: the built-in defaults, the parsing rules of LoadText, text
 * comparison through CfgNorm, and the files. RestoreLauncherCfg puts the built-in text back into
 * Launcher.cfg when the file is missing or its content differs. LoadLauncherConfig reads that file
 * and lays Launcher.local.cfg over it. Each test starts from a reset config with its log in a
 * temporary folder, so test::LogText can search the lines a step wrote.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "dkl/build_settings.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::TempDir;

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetConfigForTest();
        LogInit(logDir.path());
    }
    void TearDown() override {
        LogResetForTest();
        ResetConfigForTest();
    }
    TempDir logDir;
};

TEST_F(ConfigTest, DefaultsComeFromBuildSettings) {
    const Config& c = Cfg();
    EXPECT_EQ(c.authBase, build::kAuthBase);
    EXPECT_EQ(c.filesBase, std::string(build::kAuthBase) + "/gamefiles");
    EXPECT_EQ(c.launcherPort, 60010);
    EXPECT_EQ(c.loginDelayMs, 4000);
    EXPECT_EQ(c.clientExe, "Client.exe");
    EXPECT_TRUE(c.selfUpdate);
    EXPECT_EQ(c.servers[0].id, "vornik");
    EXPECT_EQ(c.servers[1].gameHost, build::kServer2Addr);
    EXPECT_EQ(c.servers[2].id, "test");
    EXPECT_EQ(c.servers[2].updatePort, 0);
    EXPECT_EQ(c.siteUrl.back(), '/');
    // Server lookup by id is case-sensitive: "zerkal" finds slot 1, while "Zerkal" finds nothing.
    EXPECT_EQ(c.Server("zerkal"), &c.servers[1]);
    EXPECT_EQ(c.Server("Zerkal"), nullptr);
}

TEST_F(ConfigTest, TextRules) {
    Config& c = Cfg();
    // Section names and keys match in any letter case and with blanks trimmed. Lines starting with
    // # or ;, lines without '=', and unknown sections such as [server.other] and [server.] are
    // skipped.
    c.LoadText(
        "socks = 10.1.1.1:1080\r\n"
        "  # comment\n"
        "; other comment\n"
        "[ Server.Vornik ]\n"
        "DIR = vornik-x\n"
        "update=upd.example\n"            // no ':': only the host changes
        "game = gh.example : 61000\n"
        "fast=vornik-main\n"
        "[server.other]\n"
        "dir=ignored\n"
        "[server.]\n"
        "dir=ignored too\n"
        "[auth\n"                         // no ']': name runs to the end
        "allow_http=TRUE\n"
        "base=off\n"
        "[update]\n"
        "base=off\n"
        "self=true\n"
        "[client]\n"
        "login_delay_ms=12abc\n"
        "drive_login=1\n"
        "no equals sign here\n"
        "exe=First.exe\n"
        "exe=Second.exe\n"
        "[vpn]\n"
        "socks_proxy=proxy.example:9050\n"
        "game_server=192.0.2.99\n"
        "game_udp_listen=61234\n"
        "[servers]\n"
        "playable=vornik,zerkal\n");
    EXPECT_EQ(c.servers[0].dir, "vornik-x");
    EXPECT_EQ(c.servers[0].updateHost, "upd.example");
    // Without a colon the default port 60010 stays.
    EXPECT_EQ(c.servers[0].updatePort, 60010);
    // Blanks around the colon are trimmed, so the host and port split cleanly.
    EXPECT_EQ(c.servers[0].gameHost, "gh.example");
    EXPECT_EQ(c.servers[0].gamePort, 61000);
    EXPECT_EQ(c.servers[0].fastChannel, "vornik-main");
    // Servers the text does not name keep their id as their folder.
    EXPECT_EQ(c.servers[1].dir, "zerkal");
    EXPECT_EQ(c.servers[2].dir, "test");
    // "TRUE" is not accepted; only the exact values "1" and "true" are, as the table below shows.
    EXPECT_FALSE(c.allowHttp);
    EXPECT_EQ(c.authBase, "off");  // taken literally outside [update]
    // Inside [update], "off" empties updateBase.
    EXPECT_EQ(c.updateBase, "");
    EXPECT_TRUE(c.selfUpdate);
    // Digits are read up to the first other character, so "12abc" gives 12.
    EXPECT_EQ(c.loginDelayMs, 12);
    EXPECT_TRUE(c.driveLogin);
    // Of two lines with the same key, the later one wins.
    EXPECT_EQ(c.clientExe, "Second.exe");
    EXPECT_EQ(c.socksProxy, "proxy.example:9050");
    EXPECT_EQ(c.gameHost, "192.0.2.99");
    EXPECT_EQ(c.udpListenPort, 61234);
    EXPECT_EQ(c.playable, "vornik,zerkal");

    struct {
        const char* text;
        bool want;
    } bools[] = {{"[auth]\nallow_http=1", true}, {"[auth]\nallow_http=true", true},
                 {"[auth]\nallow_http=yes", false}, {"[auth]\nallow_http=True", false}};
    for (auto& b : bools) {
        // Each case starts from a reset config, so an earlier allow_http value cannot carry over.
        ResetConfigForTest();
        Cfg().LoadText(b.text);
        EXPECT_EQ(Cfg().allowHttp, b.want) << b.text;
    }
}

TEST_F(ConfigTest, NormIgnoresLineEndsAndTrailingBlanks) {
    // CRLF becomes LF, and trailing newlines, spaces and tabs are dropped. Comment lines still
    // count, so an added comment makes two texts differ.
    EXPECT_EQ(CfgNorm("a=1\r\nb=2\r\n\r\n \t"), "a=1\nb=2");
    EXPECT_EQ(CfgNorm(BuiltinConfigText()), CfgNorm(BuiltinConfigText() + "\n\n"));
    EXPECT_NE(CfgNorm("a=1\n#x\n"), CfgNorm("a=1\n"));
}

TEST_F(ConfigTest, BuiltinTextRoundTrips) {
    Cfg().LoadText(BuiltinConfigText());
    EXPECT_EQ(Cfg().clientExeOverride, "runner.exe");
    // The built-in text sets a delay of 6000, where the bare defaults give 4000.
    EXPECT_EQ(Cfg().loginDelayMs, 6000);
    EXPECT_EQ(Cfg().servers[1].updatePort, 60010);
    EXPECT_EQ(BuiltinConfigText().find('\r'), std::string::npos);
}

TEST_F(ConfigTest, RestoreCases) {
    // The built-in text with CRLF line ends, the form the file is expected to have after a
    // rewrite.
    auto disk = [] {
        std::string d;
        for (char c : BuiltinConfigText()) {
            if (c == '\n') d += '\r';
            d += c;
        }
        return d;
    };
    struct Case {
        const char* name;
        bool present;
        std::string content;
        bool rewritten;
        const char* logLine;
    } cases[] = {
        {"missing", false, "", true, "Launcher.cfg: не найден — создан заново"},
        {"same", true, disk(), false, nullptr},
        {"lf-and-blank-lines", true, BuiltinConfigText() + "\n\n\n", false, nullptr},
        {"comment-added", true, disk() + "# mine\r\n", true,
         "Launcher.cfg: был изменён — восстановлен из лаунчера (своё — в Launcher.local.cfg)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        LogInit(dir / L"log");
        if (c.present) test::WriteFile(dir / L"Launcher.cfg", c.content);
        // This file is a marker: it is removed when Launcher.cfg is rewritten and kept otherwise.
        test::WriteFile(dir / L"Client.autologin.exe", "old");
        EXPECT_TRUE(RestoreLauncherCfg(dir.path())) << c.name;
        std::string now = test::ReadFile(dir / L"Launcher.cfg");
        // A file whose text matches after normalising is left byte for byte, even with LF ends and
        // extra blank lines.
        EXPECT_EQ(now, c.rewritten ? disk() : c.content) << c.name;
        EXPECT_EQ(PathExists(dir / L"Client.autologin.exe"), !c.rewritten) << c.name;
        std::string log = test::LogText();
        // When nothing is rewritten, no log line mentions Launcher.cfg at all.
        if (c.logLine)
            EXPECT_NE(log.find(c.logLine), std::string::npos) << c.name << log;
        else
            EXPECT_EQ(log.find("Launcher.cfg"), std::string::npos) << c.name << log;
    }
}

TEST_F(ConfigTest, FailedRestoreWorksWithBuiltinSettings) {
    TempDir dir;
    test::WriteFile(dir / L"Launcher.cfg", "[client]\nexe=Evil.exe\n");
    test::WriteFile(dir / L"Client.autologin.exe", "old");
    EnsureDir(dir / L"Launcher.cfg.tmp");  // the atomic write cannot start
    // The failed write returns false and logs the built-in fallback with no restore message, yet
    // the marker is still removed.
    EXPECT_FALSE(RestoreLauncherCfg(dir.path()));
    EXPECT_NE(test::LogText().find("Launcher.cfg: не удалось записать — работаем со встроенными настройками"),
              std::string::npos);
    EXPECT_EQ(test::LogText().find("восстановлен"), std::string::npos);
    EXPECT_FALSE(PathExists(dir / L"Client.autologin.exe"));
    // With true as its second argument, the tampered exe on disk does not take effect.
    LoadLauncherConfig(dir.path(), true);
    EXPECT_EQ(Cfg().clientExe, "Client.exe");
}

TEST_F(ConfigTest, LocalOverrideTakesEffect) {
    TempDir dir;
    // The restore writes the built-in text first. The local file's keys then apply on top, and the
    // other values come from Launcher.cfg.
    RestoreLauncherCfg(dir.path());
    test::WriteFile(dir / L"Launcher.local.cfg", "[client]\ndrive_login=1\n[server.zerkal]\nfast=zerkal-main\n");
    LoadLauncherConfig(dir.path());
    EXPECT_TRUE(Cfg().driveLogin);
    EXPECT_EQ(Cfg().clientExeOverride, "runner.exe");  // from Launcher.cfg
    EXPECT_EQ(Cfg().servers[1].fastChannel, "zerkal-main");
    EXPECT_NE(test::LogText().find("Launcher.local.cfg: применены свои настройки"), std::string::npos);

    // An oversized override (sparse: no disk, but its size in memory) is
    // unreadable and changes nothing.
    ResetConfigForTest();
    // 40ull << 30 is 40 GiB.
    test::MakeSparseFile(dir / L"Launcher.local.cfg", 40ull << 30);
    LoadLauncherConfig(dir.path());
    EXPECT_FALSE(Cfg().driveLogin);
    EXPECT_NE(Cfg().servers[1].fastChannel, "zerkal-main");

    // Without Launcher.cfg the built-in text stands in.
    ResetConfigForTest();
    TempDir empty;
    LoadLauncherConfig(empty.path());
    // 6000 is the built-in text's value, not the default 4000, so that text was loaded.
    EXPECT_EQ(Cfg().loginDelayMs, 6000);
}

}  // namespace
}  // namespace dkl
