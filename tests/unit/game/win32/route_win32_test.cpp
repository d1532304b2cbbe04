// The game route on Windows: the client's server address rewritten in a
// copy under a non-ASCII folder, and the game relay started beside the
// launcher with its arguments, kept for the same server and ended on reset.
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "game/route.h"
#include "support/test_support.h"
#include "support/win_process.h"
#include "util/files.h"

namespace dkl {
namespace {

const char kXml[] =
    "<?xml version=\"1.0\"?>\r\n<Config>\r\n  <Client>\r\n    <Address Value=\"old.example\" "
    "Port=\"1\"/>\r\n    <Worlds>\r\n      <Address Value=\"world.example\"/>\r\n    "
    "</Worlds>\r\n  </Client>\r\n</Config>\r\n";

std::wstring IdleChild() {
    return test::HostPath(DKL_IDLE_CHILD);
}

// Ids of the running relay programs, from the process snapshot.
std::set<DWORD> RelayPids() {
    std::set<DWORD> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe))
        if (_wcsicmp(pe.szExeFile, L"dkl_udp_socks.exe") == 0) out.insert(pe.th32ProcessID);
    CloseHandle(snap);
    return out;
}

class RouteWin32Test : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetConfigForTest();
        exe_ = dir_ / L"Лаунчер";
        copy_ = JoinPath(exe_, L"вор ник");
        EnsureDir(exe_);
        SetExeDirForTest(exe_);
        test::WriteFile(Xml(), kXml);
    }
    void TearDown() override {
        ResetGameRouteForTest();
        SetExeDirForTest(L"");
        ResetConfigForTest();
    }
    std::wstring Xml() const { return JoinPath(copy_, L"Game\\ClientConfig.xml"); }

    test::TempDir dir_;
    std::wstring exe_, copy_;
};

TEST_F(RouteWin32Test, DirectRouteRewritesOnlyTheAddressValue) {
    GameServerCfg s = Cfg().servers[0];
    s.gameHost = "198.51.100.3";
    PrepareGameRoute(copy_, s);
    std::string expected = kXml;
    expected.replace(expected.find("old.example"), 11, "198.51.100.3");
    EXPECT_EQ(test::ReadFile(Xml()), expected);
    EXPECT_FALSE(GameRouteBusyFor(s));
    EXPECT_EQ(RelayProgramPath(), JoinPath(exe_, L"dkl_udp_socks.exe"));
}

TEST_F(RouteWin32Test, ProxiedRouteStartsTheRelayOncePerServer) {
    Cfg().socksProxy = "127.0.0.1:1080";
    Cfg().udpListenPort = 60000;
    GameServerCfg a = Cfg().servers[0], b = Cfg().servers[1];
    a.gameHost = "10.0.0.5";
    a.gamePort = 60000;
    b.gameHost = "10.0.0.6";
    b.gamePort = 60001;

    // Without the program the client still points at the relay's port.
    PrepareGameRoute(copy_, a);
    EXPECT_NE(test::ReadFile(Xml()).find("<Address Value=\"127.0.0.1\""), std::string::npos);
    EXPECT_FALSE(GameRouteBusyFor(b));

    // The stand-in reads its arguments as <ms> <exit code> <file> <lines...>:
    // "60000 127.0.0.1 1080 10.0.0.5 60000" leaves the target in a file
    // named 1080 in its working folder, the launcher's.
    ASSERT_TRUE(CopyFileW(IdleChild().c_str(), RelayProgramPath().c_str(), FALSE));
    wchar_t name[64];
    swprintf(name, 64, L"Local\\dkl_route_ready_%lu", GetCurrentProcessId());
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(ready, nullptr);
    SetEnvironmentVariableW(L"DKL_CHILD_READY", name);
    PrepareGameRoute(copy_, a);
    EXPECT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(test::ReadFile(JoinPath(exe_, L"1080")), "10.0.0.5\n60000\n");
    EXPECT_FALSE(GameRouteBusyFor(a));
    EXPECT_TRUE(GameRouteBusyFor(b));

    // The same server again keeps the running relay: it does not start anew.
    const std::set<DWORD> first = RelayPids();
    EXPECT_EQ(first.size(), 1u);
    ResetEvent(ready);
    PrepareGameRoute(copy_, a);
    EXPECT_EQ(RelayPids(), first);
    EXPECT_FALSE(GameRouteBusyFor(a));

    // Another server replaces it.
    PrepareGameRoute(copy_, b);
    EXPECT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
    SetEnvironmentVariableW(L"DKL_CHILD_READY", nullptr);
    CloseHandle(ready);
    EXPECT_EQ(test::ReadFile(JoinPath(exe_, L"1080")), "10.0.0.6\n60001\n");
    EXPECT_TRUE(GameRouteBusyFor(a));
    EXPECT_FALSE(GameRouteBusyFor(b));

    const std::set<DWORD> second = RelayPids();
    EXPECT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    std::vector<HANDLE> running;
    for (DWORD pid : second)
        if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid)) running.push_back(h);
    ResetGameRouteForTest();
    EXPECT_FALSE(GameRouteBusyFor(a));
    for (HANDLE h : running) {
        EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
}

}  // namespace
}  // namespace dkl
