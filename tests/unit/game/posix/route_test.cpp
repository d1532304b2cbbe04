#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>

#include <gtest/gtest.h>

#include "app/state.h"
#include "config/config.h"
#include "game/copies.h"
#include "game/route.h"
#include "support/app_scope.h"
#include "support/process_helpers.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::ReadFile;
using test::WriteFile;

// Records one line per start: its pid, working folder and arguments, then
// stays up like the real relay.
const char kStandIn[] =
    "#!/bin/sh\n"
    "echo \"$$ $(pwd) $*\" >> \"$(dirname \"$0\")/argv.log\"\n"
    "while :; do sleep 1; done\n";

class RouteTest : public ::testing::Test {
  protected:
    // Each test gets a fresh AppScope rooted at the temp folder, with its data under the data
    // subfolder, so relay paths and logs stay inside dir_.
    void SetUp() override { scope_.emplace(dir_.path(), L"", dir_ / L"data"); }
    void TearDown() override {
        // The route is reset first, then running entries (such as the one AddRunning adds) have
        // their handles closed under the lock, and the scope goes last.
        ResetGameRouteForTest();
        {
            std::lock_guard lk(g_mu);
            for (auto& r : g_running) CloseProcessHandle(r.process);
        }
        scope_.reset();
    }
    // Builds the client settings path inside a copy; both route files and tests use this layout.
    std::wstring Xml(const std::wstring& copy) { return JoinPath(copy, L"Game/ClientConfig.xml"); }

    test::TempDir dir_;
    std::optional<test::AppScope> scope_;
};

// The config has two Address elements: the one directly under Client must change and the one
// inside Worlds must not. CRLF line ends must survive the rewrite byte for byte.
const char kXml[] =
    "<?xml version=\"1.0\"?>\r\n<Config>\r\n  <Client>\r\n    <Address Value=\"old.example\" "
    "Port=\"1\"/>\r\n"
    "    <Worlds>\r\n      <Address Value=\"world.example\"/>\r\n    </Worlds>\r\n  "
    "</Client>\r\n</Config>\r\n";

TEST_F(RouteTest, ClientAddressIsRewrittenInPlace) {
    std::string expected = kXml;
    // 11 is the length of "old.example", so only that value is swapped for the new host.
    expected.replace(expected.find("old.example"), 11, "10.0.0.5");
    struct {
        const char* name;
        std::string before;
        std::string after;  // equal to before: left alone
    } cases[] = {
        {"first address after Client", kXml, expected},
        {"Worlds before Client",
         "<Worlds><Address Value=\"w\"/></Worlds><Client><Address Value=\"a\"/></Client>",
         "<Worlds><Address Value=\"w\"/></Worlds><Client><Address Value=\"10.0.0.5\"/></Client>"},
        {"only inside Worlds", "<Client><Worlds><Address Value=\"w\"/></Worlds></Client>",
         "<Client><Worlds><Address Value=\"w\"/></Worlds></Client>"},
        {"no Client", "<Address Value=\"a\"/>", "<Address Value=\"a\"/>"},
        {"no value of its own", "<Client><Address Host=\"a\"/><Port Value=\"1\"/></Client>",
         "<Client><Address Host=\"a\"/><Port Value=\"1\"/></Client>"},
        {"longer element name", "<Client><AddressBook Value=\"b\"/><Address Value=\"a\"/></Client>",
         "<Client><AddressBook Value=\"b\"/><Address Value=\"10.0.0.5\"/></Client>"},
        {"unterminated value", "<Client><Address Value=\"a", "<Client><Address Value=\"a"},
    };
    // Every case reuses cc.xml, overwritten before each rewrite, so a case never sees an earlier
    // case's result.
    for (const auto& c : cases) {
        std::wstring path = dir_ / L"cc.xml";
        WriteFile(path, c.before);
        SetClientGameAddress(path, "10.0.0.5");
        EXPECT_EQ(ReadFile(path), c.after) << c.name;
    }
    // Only the first case names old.example, so this line proves the log records the old and new
    // value.
    EXPECT_NE(test::LogText().find("ClientConfig.xml: Address old.example → 10.0.0.5 (ok)"),
              std::string::npos);

    // Missing file: nothing written, nothing logged.
    SetClientGameAddress(dir_ / L"none.xml", "10.0.0.5");
    EXPECT_FALSE(PathExists(dir_ / L"none.xml"));
}

TEST_F(RouteTest, WithoutProxyTheClientGoesStraightToTheServer) {
    std::wstring copy = dir_ / L"vornik";
    WriteFile(Xml(copy), kXml);
    GameServerCfg s = Cfg().servers[0];
    s.gameHost = "old.example";
    // Restarting the log in a fresh folder makes the next absence check cover only lines written
    // from here on.
    LogResetForTest();
    LogInit(dir_ / L"data2");
    PrepareGameRoute(copy, s);  // already right: untouched, no line
    EXPECT_EQ(ReadFile(Xml(copy)), kXml);
    EXPECT_EQ(test::LogText().find("ClientConfig.xml"), std::string::npos);

    s.gameHost = "198.51.100.3";
    PrepareGameRoute(copy, s);
    EXPECT_NE(ReadFile(Xml(copy)).find("<Address Value=\"198.51.100.3\""), std::string::npos);
    // With no socksProxy set no relay runs, so no server counts as busy.
    EXPECT_FALSE(GameRouteBusyFor(s));
    // The relay program is expected beside the app root, with no extension on POSIX.
    EXPECT_EQ(RelayProgramPath(), dir_ / L"dkl_udp_socks");
}

// Everything that starts relay programs is in one test: a route preparation
// ends every relay of this user by name.
TEST_F(RouteTest, RelayStartsOncePerServerAndIsReplacedForAnother) {
    std::wstring log = dir_ / L"argv.log";
    test::WriteExecutable(dir_ / L"dkl_udp_socks", kStandIn);
    Cfg().socksProxy = "127.0.0.1:1080";
    Cfg().udpListenPort = 60000;
    GameServerCfg a = Cfg().servers[0], b = Cfg().servers[1];
    a.gameHost = "10.0.0.5";
    a.gamePort = 60000;
    b.gameHost = "10.0.0.6";
    b.gamePort = 60001;
    std::wstring copyA = dir_ / L"vornik", copyB = dir_ / L"zerkal";
    WriteFile(Xml(copyA), kXml);
    WriteFile(Xml(copyB), kXml);
    std::string own = dir_.narrow();

    PrepareGameRoute(copyA, a);
    std::string lines = test::WaitForLines(log, 1);
    // atoi stops at the first space, yielding the pid the script wrote from $$.
    pid_t first = std::atoi(lines.c_str());
    EXPECT_EQ(lines.substr(lines.find(' ') + 1), own + " 60000 127.0.0.1 1080 10.0.0.5 60000\n");
    EXPECT_NE(ReadFile(Xml(copyA)).find("<Address Value=\"127.0.0.1\""), std::string::npos);
    EXPECT_NE(test::LogText().find(
                  "vpn: dkl_udp_socks 127.0.0.1:60000 → 127.0.0.1:1080 → 10.0.0.5:60000"),
              std::string::npos);

    // A second launch on the same server keeps the running relay.
    PrepareGameRoute(copyA, a);
    // Signal 0 only probes whether the pid still exists, so the first relay was not restarted.
    EXPECT_EQ(kill(first, 0), 0);
    EXPECT_FALSE(GameRouteBusyFor(a));
    EXPECT_TRUE(GameRouteBusyFor(b));

    // While a client runs, the other server cannot be played through the proxy.
    AddRunning(static_cast<uint32_t>(getpid()), "someone@b.example", 0);
    EXPECT_FALSE(CanLaunchMore(1, b));
    {
        std::lock_guard lk(g_mu);
        EXPECT_EQ(g_status, "через прокси параллельно можно играть только на одном сервере");
    }
    EXPECT_TRUE(CanLaunchMore(0, a));
    {
        std::lock_guard lk(g_mu);
        for (auto& r : g_running) CloseProcessHandle(r.process);
        g_running.clear();
    }
    EXPECT_TRUE(CanLaunchMore(1, b));

    // A leftover relay of an earlier run is ended along with the old one.
    pid_t stray = test::SpawnChild(Narrow(dir_ / L"dkl_udp_socks"), {"1", "2", "3", "4", "5"});
    ASSERT_GT(stray, 0);
    test::WaitForLines(log, 2);
    // Switching to server b must end both the first relay and the stray, since relays are ended by
    // program name.
    PrepareGameRoute(copyB, b);
    lines = test::WaitForLines(log, 3);
    EXPECT_NE(lines.find(own + " 60000 127.0.0.1 1080 10.0.0.6 60001\n"), std::string::npos)
        << lines;
    EXPECT_TRUE(test::WaitGone(first));
    EXPECT_TRUE(test::WaitGone(stray));
    EXPECT_FALSE(GameRouteBusyFor(b));
    EXPECT_TRUE(GameRouteBusyFor(a));

    // The update worker's relay: replaced by a second start, ended by Stop.
    {
        UdpRelay relay;
        ASSERT_TRUE(relay.Start(60111, "10.0.0.7", 60010));
        lines = test::WaitForLines(log, 4);
        // rfind from size-2 skips the trailing newline and lands on the one before the last line,
        // whose leading number is the newest pid.
        pid_t upd1 = std::atoi(lines.substr(lines.rfind('\n', lines.size() - 2) + 1).c_str());
        EXPECT_NE(lines.find(own + " 60111 127.0.0.1 1080 10.0.0.7 60010\n"), std::string::npos);
        // Starting the same relay object again ends the earlier process before the new one logs.
        ASSERT_TRUE(relay.Start(60111, "10.0.0.7", 60010));
        EXPECT_TRUE(test::WaitGone(upd1));
        lines = test::WaitForLines(log, 5);
        pid_t upd2 = std::atoi(lines.substr(lines.rfind('\n', lines.size() - 2) + 1).c_str());
        relay.Stop();
        EXPECT_TRUE(test::WaitGone(upd2));
    }

    // Without the program: the client still points at the relay's port and
    // nothing forwards; the launch checks see no busy relay.
    RemoveFile(dir_ / L"dkl_udp_socks");
    PrepareGameRoute(copyA, a);
    EXPECT_NE(
        test::LogText().find("vpn: нет " + own + "/dkl_udp_socks — скопируйте рядом с лаунчером"),
        std::string::npos);
    EXPECT_NE(ReadFile(Xml(copyA)).find("<Address Value=\"127.0.0.1\""), std::string::npos);
    EXPECT_FALSE(GameRouteBusyFor(a));
    EXPECT_FALSE(GameRouteBusyFor(b));

    Cfg().socksProxy = "proxy-without-port";
    // A proxy setting with no port cannot be split, so StartRelay gives -1 and logs the bad value.
    EXPECT_EQ(StartRelay(60000, "10.0.0.5", 60000), -1);
    EXPECT_NE(test::LogText().find("vpn: неверный socks_proxy=proxy-without-port"),
              std::string::npos);
}

}  // namespace
}  // namespace dkl
