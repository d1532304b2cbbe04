/*
 * Tests the Play flow end to end, plus the handling of the launcher's own client build. PlayTest
 * starts one fake HTTPS server per suite, with auth and update plugins serving a tree published to
 * two channels. Each test gets a fresh app scope whose auth and update bases point at that server,
 * plus a running login proxy. Tests sign in, request play, drive PendingPlayStep and
 * PendingTestPlayStep through Frames, then read the status, phase, recorded requests and the fake
 * client's events. MakePe builds small PE images for HasAutologinPatch, and ClientOverrideTest
 * covers ClientOverridePath and InstallClientOverride.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <optional>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "account/auth.h"
#include "account/flows.h"
#include "account/login_proxy.h"
#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "dkl/build_settings.h"
#include "game/client_start.h"
#include "game/copies.h"
#include "game/play.h"
#include "game/route.h"
#include "support/app_scope.h"
#include "support/fake_client_helpers.h"
#include "support/fake_https.h"
#include "support/process_helpers.h"
#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::EventValue;
using test::WaitFakeClientEvent;

// Accounts the fake auth server accepts. The admin account is the one used for test-server
// launches, and the demo account is refused there.
constexpr char kDemo[] = "demo@draskel.example";
constexpr char kDemoPass[] = "draskel-demo";
constexpr char kAdmin[] = "admin@draskel.example";
constexpr char kAdminPass[] = "admin-pass";

const std::string kClientConfig =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<Config>\r\n"
    "  <Client>\r\n"
    "    <Address          Value=\"0.0.0.0\" />\r\n"
    "    <Port             Value=\"60000\" />\r\n"
    "  </Client>\r\n"
    "  <Worlds>\r\n"
    "  </Worlds>\r\n"
    "</Config>\r\n";

class PlayTest : public ::testing::Test {
  protected:
    // One published tree for the suite: the fake client and its
    // configuration in the channels of the first server and the test server.
    static void SetUpTestSuite() {
        // Heap objects held in statics, so the tree and the server live across every test of the
        // suite until TearDownTestSuite frees them.
        tree_ = new test::TempDir();
        std::wstring src = *tree_ / L"src";
        test::WriteTree(src, {{"Client.exe", test::ReadFile(Widen(test::FakeClientExe()))},
                              {"Game/ClientConfig.xml", kClientConfig}});
        std::wstring out = *tree_ / L"tree";
        // Both publishes must succeed. SetUp asserts published_, so otherwise every test stops at
        // once.
        published_ =
            test::PublishTree(src, out, "vornik", 1) && test::PublishTree(src, out, "test", 1);
        test::FakeOptions o;
        o.plugins = "auth,update";
        // The update plugin serves the published tree under /upd, which SetUp then uses as the
        // update base.
        o.extraArgs = {"--set", "update_tree=" + Narrow(out), "--set", "update_prefix=/upd"};
        fake_ = new test::FakeHttps(o);
    }
    static void TearDownTestSuite() {
        delete fake_;
        delete tree_;
        fake_ = nullptr;
        tree_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(published_);
        ASSERT_TRUE(fake_->ok());
        // Reset runs before each test so that state left by an earlier test does not carry over
        // into Count or the auth state.
        fake_->Reset();
        // A fresh app scope on this test's own temporary folders. TearDown resets it last, after
        // the clients are ended.
        scope_.emplace(exe_.path(), data_.path(), data_.path());
        Cfg().authBase = fake_->base();
        Cfg().updateBase = fake_->Url("/upd");
        // The proxy must start. g_proxyOk is set because one failure case turns it off to simulate
        // a proxy that is not listening.
        ASSERT_TRUE(AuthProxyStart(0));
        AuthProxyClearForTest();
        g_proxyOk = true;
    }
    void TearDown() override {
        // Lets background work settle and waits for the client watchers first. Then each recorded
        // client is ended under g_mu, by process handle when it has one and by pid otherwise, and
        // its handle is closed.
        test::AppScope::Settle();
        WaitClientWatchersForTest();
        {
            std::lock_guard lk(g_mu);
            for (auto& r : g_running) {
                if (r.process >= 0)
                    TerminateProcessHandle(r.process);
                else
                    test::KillChild(static_cast<pid_t>(r.pid));
                CloseProcessHandle(r.process);
            }
        }
        TakeMinimizeRequest();
        AuthProxyClearForTest();
        ResetGameRouteForTest();
        scope_.reset();
    }

    // Gets clearance from the fake auth server and stores r.login and r.device under g_mu, leaving
    // the app in Authed as a real sign-in would.
    void SignIn(const std::string& login, const std::string& pass) {
        std::string canon;
        ClearResult r = RequestClearance(login, pass, canon);
        ASSERT_TRUE(r.ok) << r.error;
        std::lock_guard lk(g_mu);
        g_account = r.login;
        g_device = r.device;
        g_phase = Authed;
    }
    // A copy as an update leaves it: the client and its configuration.
    std::wstring MakeCopy(int index) {
        std::wstring dir = CopyDir(index);
        test::InstallFakeClient(dir);
        test::WriteFile(JoinPath(dir, L"Game/ClientConfig.xml"), kClientConfig);
        return dir;
    }
    // Runs the frame driver's play steps until done() or a time limit.
    static bool Frames(const std::function<bool()>& done) {
        // Up to 3000 rounds at 20 ms, about a minute. Both step functions run every round, so
        // normal and test-server plays advance together.
        for (int i = 0; i < 3000; ++i) {
            PendingPlayStep();
            PendingTestPlayStep();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    static std::string Status() {
        std::lock_guard lk(g_mu);
        return g_status;
    }
    int Count(const std::string& path) const {
        int n = 0;
        // Counts the recorded requests to path. Each match adds 1 through the bool-to-int
        // conversion.
        for (const auto& r : fake_->Requests()) n += r["path"] == path;
        return n;
    }
    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    static test::FakeHttps* fake_;
    static test::TempDir* tree_;
    static bool published_;
    test::ScopedEnv noDisplay_{"DISPLAY", std::nullopt};  // the client runs headless
    test::TempDir exe_, data_;
    std::optional<test::AppScope> scope_;
};
test::FakeHttps* PlayTest::fake_ = nullptr;
test::TempDir* PlayTest::tree_ = nullptr;
bool PlayTest::published_ = false;

// Another copy's update blocks play. RequestPlay only sets a waiting status and keeps
// g_playPending at 0. PendingPlayStep does not start the update worker while g_updating is set.
// Once the flags clear, the frames check copy 0 and launch.
TEST_F(PlayTest, PlayDuringAnotherServersUpdateWaitsThenChecksAndPlays) {
    SignIn(kDemo, kDemoPass);
    g_updating = true;  // the other server's copy is being updated
    g_updIdx = 1;
    RequestPlay();
    EXPECT_EQ(Status(), "запуск после окончания обновления другого сервера");
    EXPECT_EQ(g_playPending, 0);
    PendingPlayStep();
    EXPECT_EQ(g_playPending, 0);  // still waiting
    EXPECT_FALSE(g_updWorker.joinable());
    g_updating = false;
    g_updIdx = -1;

    // Done when the pending play has ended (g_playPending below 0) and the phase has left
    // Launching.
    ASSERT_TRUE(Frames([] { return g_playPending < 0 && g_phase != Launching; }));
    JoinAuthWorker();
    EXPECT_TRUE(g_copyOk[0]);
    ASSERT_EQ(g_phase, Launched) << Status();
    EXPECT_EQ(Status(), "");
    EXPECT_TRUE(RunningFor(kDemo, 0));
    // The minimize request is consumed by the first take, so the second take finds none.
    EXPECT_TRUE(TakeMinimizeRequest());
    EXPECT_FALSE(TakeMinimizeRequest());

    // The client from the channel started with its argument in its copy and
    // logged in through the proxy with the session's ticket.
    std::wstring copy = CopyDir(0);
    // The fake client reports its arguments and its working folder. The working folder must be the
    // copy folder.
    std::string start = WaitFakeClientEvent(copy, "start ");
    EXPECT_EQ(EventValue(start, "args"), "6907");
    EXPECT_EQ(EventValue(start, "cwd"), Narrow(copy));
    std::string cfg = WaitFakeClientEvent(copy, "config ");
    // The client logs in through the local proxy on its port rather than at the server itself. The
    // login returns status 200 with an rsid.
    EXPECT_EQ(EventValue(cfg, "login"), "127.0.0.1:" + std::to_string(AuthProxyPort()));
    EXPECT_EQ(EventValue(cfg, "address"), build::kServer1Addr);
    std::string login = WaitFakeClientEvent(copy, "login status=");
    EXPECT_EQ(EventValue(login, "status"), "200");
    EXPECT_TRUE(Has(login, "rsid=")) << login;
    // The fake server holds exactly one ticket, for the demo account, and it is marked used. Its
    // text must never appear in the log.
    auto state = fake_->Control("GET", "/_ctl/auth/state");
    ASSERT_EQ(state["tickets"].size(), 1u);
    for (const auto& [ticket, t] : state["tickets"].items()) {
        EXPECT_EQ(t["login"], kDemo);
        EXPECT_TRUE(t["used"].get<bool>());
        EXPECT_FALSE(Has(test::LogText(), ticket));  // tickets never reach the log
    }
}

// Changing g_server while the copy is being checked ends the play back in Authed, with a status
// asking the player to press Play again. No session is requested and no fake_client.txt appears in
// copy 0.
TEST_F(PlayTest, SwitchingServerDuringTheCheckAsksToPressPlayAgain) {
    SignIn(kDemo, kDemoPass);
    RequestPlay();
    // By now RequestPlay has either started the update check or found the copy already checked.
    ASSERT_TRUE(g_updating || g_copyOk[0]);
    g_server = 1;  // the player picks the other server while the check runs
    ASSERT_TRUE(Frames([] { return g_playPending < 0; }));
    EXPECT_EQ(Status(), "пока шла проверка, выбран другой сервер — нажмите «Играть» ещё раз");
    EXPECT_EQ(g_phase, Authed);
    EXPECT_TRUE(g_copyOk[0]);
    EXPECT_EQ(Count("/launcher/session"), 0);
    EXPECT_FALSE(PathExists(JoinPath(CopyDir(0), L"fake_client.txt")));
}

TEST_F(PlayTest, AFailedCheckShowsTheCopysProgressText) {
    SignIn(kDemo, kDemoPass);
    // An unpublished channel makes the check fail. The status is a fixed prefix plus copy 0's
    // progress text, which is read under g_mu.
    Cfg().servers[0].fastChannel = "unpublished";
    RequestPlay();
    ASSERT_TRUE(Frames([] { return g_playPending < 0; }));
    std::string progress;
    {
        std::lock_guard lk(g_mu);
        progress = g_copyProg[0].text;
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(Status(), "файлы игры не обновились: " + progress);
    EXPECT_EQ(g_phase, Authed);
    EXPECT_EQ(Count("/launcher/session"), 0);
}

// A running entry for the same account on server 0 blocks StartPlayChecked. The login differs from
// kDemo only in letter case, so the match ignores case. Server 1 is still allowed.
TEST_F(PlayTest, TheSameAccountCannotPlayTwiceOnOneServer) {
    SignIn(kDemo, kDemoPass);
    MakeCopy(1);
    UserPrefs().minimizeOnPlay = false;
    // The entry carries this process's own pid, so it counts as a live process.
    AddRunning(static_cast<uint32_t>(getpid()), "Demo@Draskel.EXAMPLE", 0);
    StartPlayChecked();
    JoinAuthWorker();
    EXPECT_EQ(Status(), "этот аккаунт уже в игре на этом сервере");
    EXPECT_EQ(g_phase, Authed);
    EXPECT_EQ(Count("/launcher/session"), 0);

    // The other server is allowed.
    g_server = 1;
    StartPlayChecked();
    JoinAuthWorker();
    EXPECT_EQ(g_phase, Launched) << Status();
    EXPECT_TRUE(RunningFor(kDemo, 1));
    // minimizeOnPlay is off, so launching leaves no minimize request.
    EXPECT_FALSE(TakeMinimizeRequest());
    {
        // Our own process is not a client to end at tear-down.
        std::lock_guard lk(g_mu);
        CloseProcessHandle(g_running.front().process);
        g_running.erase(g_running.begin());
    }
}

// Each case resets app state, signs in, makes copy 0, breaks one thing and starts play. The phase
// stays Launching until the auth worker is joined. After that the case's status and phase must
// hold, and no client is recorded as running.
TEST_F(PlayTest, WorkerFailuresEndInTheirStatusAndPhase) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string status;
        int phase;
    } cases[] = {
        {"login proxy not listening", [] { g_proxyOk = false; },
         "порт входа 127.0.0.1:8455 занят — закройте другие копии лаунчера", Authed},
        {"client missing", [] { RemoveFile(JoinPath(CopyDir(0), L"Client.exe")); },
         "не удалось запустить клиент", Authed},
        {"device no longer valid",
         [] {
             std::lock_guard lk(g_mu);
             g_device = "dev-unknown";
         },
         "вход истёк — войдите снова", NeedLogin},
        {"licence not accepted", [this] { SignIn("fresh@draskel.example", "fresh-pass"); }, "",
         Authed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAppStateForTest();
        g_proxyOk = true;
        SignIn(kDemo, kDemoPass);
        MakeCopy(0);
        c.setup();
        StartPlayChecked();
        EXPECT_EQ(g_phase, Launching);
        JoinAuthWorker();
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(g_phase, c.phase);
        std::lock_guard lk(g_mu);
        EXPECT_TRUE(g_running.empty());
        // Only the missing-client case records its status in g_launchFailErr.
        EXPECT_EQ(g_launchFailErr, std::string(c.name) == "client missing" ? c.status : "");
        // The fresh account's licence is present but not accepted, so play stops in Authed with an
        // empty status.
        if (std::string(c.name) == "licence not accepted") {
            EXPECT_TRUE(g_eula.present);
            EXPECT_FALSE(g_eula.accepted);
        }
    }
}

// The admin's test-server play first shows a checking status and sets g_testPending. The frames
// then check copy 2 and log in at 127.0.0.1.
TEST_F(PlayTest, TestServerPlayChecksItsCopyThenLogsIn) {
    SignIn(kAdmin, kAdminPass);
    StartPlayTest(false);
    EXPECT_EQ(Status(), "проверяем файлы тестового клиента, затем вход");
    EXPECT_TRUE(g_testPending);
    ASSERT_TRUE(Frames([] { return !g_testPending && g_phase != Launching && !g_updating; }));
    JoinAuthWorker();
    ASSERT_EQ(g_phase, Launched) << Status();
    EXPECT_TRUE(RunningFor(kAdmin, 2));
    EXPECT_TRUE(Has(test::LogText(), "вход на ТЕСТОВЫЙ сервер (админ) 127.0.0.1"))
        << test::LogText();
    std::wstring copy = CopyDir(2);
    EXPECT_EQ(EventValue(WaitFakeClientEvent(copy, "config "), "address"), "127.0.0.1");
    EXPECT_EQ(EventValue(WaitFakeClientEvent(copy, "login status="), "status"), "200");

    // Back in Authed, a second start meets the client already recorded for the admin on copy 2 and
    // is refused.
    g_phase = Authed;
    StartPlayTest(true);
    EXPECT_EQ(Status(), "этот аккаунт уже в игре на тестовом сервере");
}

TEST_F(PlayTest, TestServerRefusals) {
    // An account without rights.
    SignIn(kDemo, kDemoPass);
    MakeCopy(2);
    // The demo account is refused once the worker runs, and the phase returns to Authed.
    StartPlayTest(true);
    JoinAuthWorker();
    EXPECT_EQ(Status(), "нет доступа к тестовому серверу");
    EXPECT_EQ(g_phase, Authed);

    // A check of the test copy that fails.
    SetStatus("", false);
    Cfg().servers[2].fastChannel = "unpublished";
    // With an unpublished channel the check of copy 2 fails while a test play waits, so the status
    // carries copy 2's progress text.
    StartPlayTest(false);
    ASSERT_TRUE(Frames([] { return !g_testPending; }));
    std::string progress;
    {
        std::lock_guard lk(g_mu);
        progress = g_copyProg[2].text;
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(Status(), "клиент тестового сервера не обновился: " + progress);
    // Without a waiting test play the failed copy reports nothing.
    SetStatus("", false);
    PendingTestPlayStep();
    EXPECT_EQ(Status(), "");
}

// A small PE image with one section; the patch site holds op and rel.
std::string MakePe(uint32_t imageBase, uint32_t sectionVa, uint32_t rawSize, uint8_t op,
                   uint32_t rel) {
    // The buffer is 0x800 bytes. Offset 60 holds the PE header offset 0x80, the optional header
    // starts 24 bytes after that, and the single section entry follows the 224-byte optional
    // header.
    std::string b(0x800, '\0');
    // Writes the low n bytes of v at off, least significant first.
    auto put = [&b](size_t off, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    b[0] = 'M';
    b[1] = 'Z';
    const size_t pe = 0x80, opt = pe + 24, table = opt + 224;
    put(60, pe, 4);
    put(pe, 0x00004550, 4);
    put(pe + 4, 0x14c, 2);  // i386
    put(pe + 6, 1, 2);      // one section
    put(pe + 20, 224, 2);   // optional header size
    put(opt, 0x10b, 2);     // PE32
    put(opt + 28, imageBase, 4);
    put(table + 8, 0x1000, 4);  // virtual size
    put(table + 12, sectionVa, 4);
    put(table + 16, rawSize, 4);
    put(table + 20, 0x400, 4);  // raw data offset
    // The section's raw data starts at 0x400, and the site lies kAutologinCallVa - imageBase -
    // sectionVa bytes into it. The opcode and the 4-byte rel are written only when all 5 bytes fit
    // in the buffer.
    uint64_t off = 0x400 + (build::kAutologinCallVa - imageBase - sectionVa);
    if (off + 5 <= b.size()) {
        b[off] = static_cast<char>(op);
        put(off + 1, rel, 4);
    }
    return b;
}

// Only an E8 call with the expected rel at the fixed address counts. Every other case breaks
// exactly one condition.
TEST(AutologinPatch, OnlyTheExpectedCallAtTheFixedAddressCounts) {
    const uint32_t base = 0x400000;
    const uint32_t va = static_cast<uint32_t>(build::kAutologinCallVa);
    const uint32_t sect = (va - base) & ~0xFFFu;  // the page that holds the site
    const uint32_t rel = static_cast<uint32_t>(build::kAutologinCallRel);
    std::string patched = MakePe(base, sect, 0x1000, 0xE8, rel);
    // Cuts the image 3 bytes into the 5-byte call, keeping the opcode and two bytes of rel.
    std::string truncated = patched.substr(0, 0x400 + (va - base - sect) + 3);
    std::string farPe = patched;
    farPe[60] = '\x00';
    farPe[61] = '\x10';  // PE header offset 0x1000, past the end
    struct Case {
        const char* name;
        std::string exe;
        bool patched;
    } cases[] = {
        {"patched", patched, true},
        {"jump instead of call", MakePe(base, sect, 0x1000, 0xE9, rel), false},
        {"other call target", MakePe(base, sect, 0x1000, 0xE8, rel + 1), false},
        {"site beyond the section's raw data", MakePe(base, sect, (va - base - sect), 0xE8, rel),
         false},
        {"image based above the address", MakePe(va + 0x1000, 0, 0x1000, 0xE8, rel), false},
        {"cut inside the call", truncated, false},
        {"PE header past the end", farPe, false},
        {"not an MZ image", "ZM" + patched.substr(2), false},
        {"shorter than 64 bytes", patched.substr(0, 63), false},
    };
    for (const auto& c : cases) EXPECT_EQ(HasAutologinPatch(c.exe), c.patched) << c.name;
}

// Each test gets a fresh app scope rooted at a temporary launcher folder, with the data folder
// inside it.
class ClientOverrideTest : public ::testing::Test {
  protected:
    void SetUp() override { scope_.emplace(exe_.path(), L"", exe_ / L"data"); }
    void TearDown() override { scope_.reset(); }
    test::TempDir exe_;
    std::optional<test::AppScope> scope_;
};

// An empty setting gives nothing. A plain name resolves beside the launcher only when that file
// exists, and an absolute path is kept. For settings naming runner.exe or Client.autologin.exe,
// with the autologin name matched in any case, runner.exe beside the launcher wins.
// Client.autologin.exe is the fallback when runner.exe is absent.
TEST_F(ClientOverrideTest, PathRules) {
    test::WriteFile(exe_ / L"mybuild.exe", "a");
    test::TempDir other;
    test::WriteFile(other / L"abs.exe", "b");
    struct Case {
        std::string setting;
        std::vector<std::wstring> files;  // present beside the launcher
        std::wstring want;                // file name beside the launcher, or a full path
    } cases[] = {
        {"", {}, L""},
        {"mybuild.exe", {}, L"mybuild.exe"},
        {"missing.exe", {}, L""},
        {Narrow(other / L"abs.exe"), {}, other / L"abs.exe"},
        {"Client.autologin.exe", {L"runner.exe", L"Client.autologin.exe"}, L"runner.exe"},
        {"client.AUTOLOGIN.exe", {L"runner.exe"}, L"runner.exe"},
        {"Client.autologin.exe", {L"Client.autologin.exe"}, L"Client.autologin.exe"},
        {"runner.exe", {L"Client.autologin.exe"}, L"Client.autologin.exe"},
        {"runner.exe", {L"runner.exe", L"Client.autologin.exe"}, L"runner.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // Both candidate files are removed first, so each case sees only its own files.
        for (const auto* n : {L"runner.exe", L"Client.autologin.exe"}) RemoveFile(exe_ / n);
        for (const auto& f : c.files) test::WriteFile(exe_ / f, "x");
        Cfg().clientExeOverride = c.setting;
        // A relative want names a file beside the launcher. A leading slash marks a full path,
        // which is kept as it is.
        std::wstring want = c.want.empty() || c.want[0] == L'/' ? c.want : exe_ / c.want;
        EXPECT_EQ(Narrow(ClientOverridePath()), Narrow(want));
    }
}

// runner.exe is copied over a copy's Client.exe unless the current client is byte-identical or
// already carries the autologin patch. An install is detected through its log line, the new
// content, the exec bit and the absence of a leftover .dknew file.
TEST_F(ClientOverrideTest, InstalledOnlyWhenDifferentAndUnpatched) {
    const uint32_t va = static_cast<uint32_t>(build::kAutologinCallVa);
    const std::string build = "launcher client build";
    const std::string patchedOther = MakePe(0x400000, (va - 0x400000) & ~0xFFFu, 0x1000, 0xE8,
                                            static_cast<uint32_t>(build::kAutologinCallRel));
    test::WriteExecutable(exe_ / L"runner.exe", build);
    Cfg().clientExeOverride = "runner.exe";
    struct Case {
        const char* name;
        std::optional<std::string> current;
        bool installed;
    } cases[] = {
        {"no client yet", std::nullopt, true},
        {"an older client", "old client", true},
        {"byte-identical", build, false},
        {"a client with the patch", patchedOther, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir copy;
        std::wstring target = copy / L"Client.exe";
        if (c.current) test::WriteFile(target, *c.current);
        // before stays zeroed when there is no client yet. It is only compared in the cases that
        // have a client.
        struct stat before {};
        ::stat(Narrow(target).c_str(), &before);
        // The log is reset and reopened for each case, so any install line found belongs to this
        // case.
        LogResetForTest();
        test::WriteFile(exe_ / L"data/launcher.log", "");
        LogInit(exe_ / L"data");
        InstallClientOverride(copy.path());
        std::string log = test::LogText();
        EXPECT_EQ(log.find("клиент лаунчера установлен в " + copy.narrow()) != std::string::npos,
                  c.installed)
            << log;
        EXPECT_FALSE(PathExists(target + L".dknew"));
        struct stat after {};
        ASSERT_EQ(::stat(Narrow(target).c_str(), &after), 0);
        if (c.installed) {
            EXPECT_EQ(test::ReadFile(target), build);
            EXPECT_TRUE(after.st_mode & S_IXUSR);  // still a program here
        } else {
            EXPECT_EQ(test::ReadFile(target), *c.current);
            EXPECT_EQ(after.st_ino, before.st_ino);  // not even rewritten
        }
    }
}

}  // namespace
}  // namespace dkl
