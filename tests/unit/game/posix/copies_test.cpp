/*
 * Tests the bookkeeping of game copies on POSIX: copy folders and their servers, finding a running
 * client by its program path, the cached client hash, launch limits per account and server,
 * pruning ended clients with exit records, and removing stale desktop shortcuts. CopiesTest sets
 * up an AppScope over a temp folder and spawns real child processes for the code to find. In
 * TearDown it kills leftover children, closes the process handles held in g_running and clears the
 * tick source. The tests read and write shared globals such as g_running, g_status and g_account
 * under g_mu.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <optional>

#include <gtest/gtest.h>

#include "app/state.h"
#include "config/config.h"
#include "game/copies.h"
#include "net/crypto.h"
#include "support/app_scope.h"
#include "support/process_helpers.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

using test::ReadFile;
using test::WriteFile;

class CopiesTest : public ::testing::Test {
  protected:
    // The scope is created in SetUp and reset last in TearDown, so every cleanup step before it
    // still runs with this folder and data dir.
    void SetUp() override { scope_.emplace(dir_.path(), L"", dir_ / L"data"); }
    void TearDown() override {
        for (pid_t p : children_) test::KillChild(p);
        {
            // Handles are closed while holding g_mu because g_running is shared state.
            std::lock_guard lk(g_mu);
            for (auto& r : g_running) CloseProcessHandle(r.process);
        }
        SetTickSourceForTest(nullptr);
        scope_.reset();
    }
    pid_t Child(const std::string& program, const std::vector<std::string>& args,
                const std::string& argv0 = "") {
        pid_t pid = test::SpawnChild(program, args, argv0);
        EXPECT_GT(pid, 0) << program;
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    // Called once a child has been reaped some other way, so TearDown does not try to kill it
    // again.
    void Forget(pid_t pid) { std::erase(children_, pid); }
    std::wstring Client(int idx) { return JoinPath(CopyDir(idx), L"Client.exe"); }

    test::TempDir dir_;
    std::optional<test::AppScope> scope_;
    std::vector<pid_t> children_;
};

TEST_F(CopiesTest, FoldersFollowTheClassicChoiceAndTestAddresses) {
    // A classic copy gets the _classic folder while WideDir keeps the plain one; index 2 ignores
    // the flag.
    g_copyClassic[0] = true;
    g_copyClassic[2] = true;  // the test server has no classic variant
    EXPECT_EQ(WideDir(0), dir_ / L"vornik");
    EXPECT_EQ(CopyDir(0), dir_ / L"vornik_classic");
    EXPECT_EQ(CopyDir(1), dir_ / L"zerkal");
    EXPECT_EQ(CopyDir(2), dir_ / L"test");

    {
        std::lock_guard lk(g_mu);
        g_testUpdHost = "192.0.2.7";
        g_testUpdPort = 61010;
        g_testHost = "192.0.2.8";
        g_testPort = 61000;
    }
    // CopyServer for index 2 takes its update and game addresses from the g_test globals set just
    // above.
    GameServerCfg t = CopyServer(2);
    EXPECT_EQ(t.id, "test");
    EXPECT_EQ(t.updateHost + ":" + std::to_string(t.updatePort), "192.0.2.7:61010");
    EXPECT_EQ(t.gameHost + ":" + std::to_string(t.gamePort), "192.0.2.8:61000");
    GameServerCfg v = CopyServer(0);
    EXPECT_EQ(v.gameHost, Cfg().servers[0].gameHost);  // game servers keep their configuration
}

TEST_F(CopiesTest, GameRunningInSeesTheCopysClientOnly) {
    test::CopyExecutable(L"/bin/sleep", Client(0));
    test::CopyExecutable(L"/bin/sleep", Client(1));  // same program, other copy, not started
    EXPECT_FALSE(GameRunningIn(CopyDir(0)));

    // The child runs the copy's Client.exe, a copy of sleep, and the wait makes sure the exec has
    // happened before checking.
    pid_t pid = Child(Narrow(Client(0)), {"60"});
    ASSERT_TRUE(test::WaitForArgv0(pid, Narrow(Client(0)))) << "the child never ran the program";
    EXPECT_TRUE(GameRunningIn(CopyDir(0)));
    EXPECT_FALSE(GameRunningIn(CopyDir(1)));
    EXPECT_FALSE(GameRunningIn(CopyDir(2)));  // no Client.exe at all

    // Replaced under the running client (as an update would do): still busy.
    test::CopyExecutable(L"/bin/sleep", dir_ / L"new.exe");
    // After the file is replaced on disk, the running process still counts for the folder.
    ASSERT_TRUE(RenameReplace(dir_ / L"new.exe", Client(0)));
    EXPECT_TRUE(GameRunningIn(CopyDir(0)));

    test::KillChild(pid);
    Forget(pid);
    EXPECT_FALSE(GameRunningIn(CopyDir(0)));
}

TEST_F(CopiesTest, GameRunningInSeesAWineClientByItsCommandLine) {
    WriteFile(Client(1), "MZ");
    // Builds the Windows form of the path: a Z: prefix, with slashes turned into backslashes.
    std::string winPath = "Z:" + Narrow(Client(1));
    for (char& c : winPath)
        if (c == '/') c = '\\';
    // Wine shows the Windows program as the first argument.
    pid_t pid = Child("/bin/sleep", {"60"}, winPath);
    ASSERT_TRUE(test::WaitForArgv0(pid, winPath)) << "the child never ran the program";
    EXPECT_TRUE(GameRunningIn(CopyDir(1)));
    EXPECT_FALSE(GameRunningIn(CopyDir(0)));
    test::KillChild(pid);
    Forget(pid);
    EXPECT_FALSE(GameRunningIn(CopyDir(1)));

    struct {
        const char* in;
        const char* out;
    } cases[] = {{"Z:\\home\\p\\Client.exe", "/home/p/Client.exe"},
                 {"z:/home/p", "/home/p"},
                 {"C:\\Games\\Client.exe", "C:\\Games\\Client.exe"},  // other drives are left alone
                 {"/usr/bin/wine", "/usr/bin/wine"}};
    // Only the Z: drive, in either case, is mapped back to a Unix path with backslashes turned to
    // slashes; other paths come back unchanged.
    for (const auto& c : cases) EXPECT_EQ(UnixPathFromWine(c.in), c.out) << c.in;
}

TEST_F(CopiesTest, ClientHashIsCachedPerPath) {
    WriteFile(Client(0), "client-one");
    EXPECT_EQ(ClientHash(0), Md5Hex("client-one"));
    WriteFile(Client(0), "client-two");
    // The first hash stays cached for the path even after the file changes; a missing or empty
    // file gives an empty hash.
    EXPECT_EQ(ClientHash(0), Md5Hex("client-one"));  // read once per run
    EXPECT_EQ(ClientHash(1), "");                    // missing
    WriteFile(Client(2), "");
    EXPECT_EQ(ClientHash(2), "");  // empty file
    WriteFile(Client(1), "client-zerkal");
    EXPECT_EQ(ClientHash(1), Md5Hex("client-zerkal"));
}

TEST_F(CopiesTest, LaunchRulesWithoutProxy) {
    {
        std::lock_guard lk(g_mu);
        g_account = "Player@Mail.example";
    }
    // Pid 0 adds nothing, so RunningFor stays false.
    AddRunning(0, "player@mail.example", 0);  // pid 0 is never listed
    EXPECT_FALSE(RunningFor("player@mail.example", 0));

    pid_t pid = Child("/bin/sleep", {"60"});
    AddRunning(static_cast<uint32_t>(pid), "PLAYER@mail.example", 0);
    AddRunning(static_cast<uint32_t>(pid), "other@mail.example", 1);
    // Account matching ignores letter case, and an entry counts only for its own server index.
    EXPECT_TRUE(RunningFor("player@MAIL.example", 0));
    EXPECT_FALSE(RunningFor("player@mail.example", 1));

    // The current account already running on server 0 blocks another launch there and leaves an
    // error status.
    EXPECT_FALSE(CanLaunchMore(0, Cfg().servers[0]));
    {
        std::lock_guard lk(g_mu);
        EXPECT_EQ(g_status, "этот аккаунт уже в игре на этом сервере");
        EXPECT_TRUE(g_statusIsError);
        g_status.clear();
    }
    // The same account on the other server, and another account on this one.
    EXPECT_TRUE(CanLaunchMore(1, Cfg().servers[1]));
    {
        std::lock_guard lk(g_mu);
        g_account = "second@mail.example";
    }
    // Another account on the same server may launch, and the status stays empty.
    EXPECT_TRUE(CanLaunchMore(0, Cfg().servers[0]));
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_status, "");
}

TEST_F(CopiesTest, PruneRecordsAbnormalEndsOfOwnChildren) {
    // A fake tick source lets the test set exactly how long each client ran.
    uint32_t now = 1000;
    SetTickSourceForTest([&now] { return now; });

    pid_t ok0 = Child("/bin/sh", {"-c", "exit 0"});
    pid_t ok1 = Child("/bin/sh", {"-c", "exit 1"});
    pid_t crash = Child("/bin/sh", {"-c", "kill -SEGV $$"});
    pid_t ctrlC = Child("/bin/sleep", {"60"});
    pid_t alive = Child("/bin/sleep", {"60"});
    // Five own children on server 1; the parent entry and the ghost entry with handle -1 cover
    // processes whose end cannot be read.
    for (pid_t p : {ok0, ok1, crash, ctrlC, alive})
        AddRunning(static_cast<uint32_t>(p), "a@b.example", 1);
    // Not the launcher's child: watched, but its end is not ours to read.
    AddRunning(static_cast<uint32_t>(getppid()), "parent@b.example", 0);
    {
        // An entry whose process could not be opened and is gone by now.
        std::lock_guard lk(g_mu);
        g_running.push_back({0x7ffffff0u, "ghost@b.example", 0, -1, now});
    }
    kill(ctrlC, SIGINT);
    // Each child is waited on without reaping, so PruneRunning can collect the exit status itself.
    for (pid_t p : {ok0, ok1, crash, ctrlC}) ASSERT_TRUE(test::WaitEndedNoReap(p));

    // The clock moves 75400 ms, recorded as 75 whole seconds.
    now += 75400;
    PruneRunning();
    {
        std::lock_guard lk(g_mu);
        // Only the live child and the still-running parent remain; the four ended children and the
        // ghost are dropped.
        ASSERT_EQ(g_running.size(), 2u);
        EXPECT_EQ(g_running[0].pid, static_cast<uint32_t>(alive));
        EXPECT_EQ(g_running[1].pid, static_cast<uint32_t>(getppid()));
        // Of the ended children only the SIGSEGV one gets an exit record, since exit codes 0 and 1
        // and SIGINT are not abnormal.
        ASSERT_EQ(g_gameExits.size(), 1u);
        EXPECT_EQ(g_gameExits[0].server, 1);
        EXPECT_EQ(g_gameExits[0].exitCode, static_cast<uint32_t>(SIGSEGV));
        EXPECT_EQ(g_gameExits[0].seconds, 75u);
    }
    for (pid_t p : {ok0, ok1, crash, ctrlC}) Forget(p);  // reaped by the prune
    char line[96];
    // The signal number, 11 for SIGSEGV, is logged as eight hex digits.
    std::snprintf(line, sizeof line, "клиент (pid %d) закрылся с ошибкой 0x0000000B через 75 с",
                  crash);
    std::string log = test::LogText();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    size_t first = log.find("закрылся с ошибкой");
    // A second match would mean another ended child was logged as failed.
    EXPECT_EQ(log.find("закрылся с ошибкой", first + 1), std::string::npos);  // one exit line only

    // Killed and reaped by someone else: its end is unknown, so no record.
    test::KillChild(alive);
    Forget(alive);
    // After the test itself reaps the child, the prune drops its entry and adds no record.
    PruneRunning();
    std::lock_guard lk(g_mu);
    ASSERT_EQ(g_running.size(), 1u);
    EXPECT_EQ(g_gameExits.size(), 1u);
}

// ProcEnd begins with a flag that, when false, makes any end not abnormal, followed by signaled,
// signal and code. Codes 0 and 1, the Ctrl+C code and SIGINT are normal ends, while SIGSEGV and
// SIGKILL are abnormal.
TEST(AbnormalEnd, Rules) {
    struct {
        ProcEnd end;
        bool abnormal;
    } cases[] = {
        {{true, false, 0, 0}, false},
        {{true, false, 0, 1}, false},
        {{true, false, 0, 0xC0000005u}, true},
        {{true, false, 0, 0xC000013Au}, false},  // Ctrl+C
        {{true, true, SIGINT, 0}, false},
        {{true, true, SIGSEGV, 0}, true},
        {{true, true, SIGKILL, 0}, true},
        {{false, true, SIGSEGV, 0}, false},  // not ours: nothing known
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsAbnormalEnd(c.end), c.abnormal)
            << c.end.signaled << " " << c.end.signal << " " << c.end.code;
}

// In these cases a shortcut is removed when it is a .desktop file named for the product in any
// letter case and runs a Launcher.exe (any case) that is not the current one, in a folder that
// holds a client or no longer exists.
TEST_F(CopiesTest, OldLauncherShortcutsAreRemoved) {
    std::wstring desk = dir_ / L"Desktop";
    std::wstring oldDir = dir_ / L"old";
    WriteFile(JoinPath(oldDir, L"Client.exe"), "MZ");
    WriteFile(dir_ / L"plain/readme.txt", "x");
    WriteFile(dir_ / L"Client.exe", "MZ");  // the current launcher's folder
    std::string old = Narrow(oldDir), own = dir_.narrow();
    // Inside a quoted Exec argument a backslash is written as four.
    std::string winOld = "Z:";
    // Each slash becomes four backslashes, the way it is written inside a quoted Exec argument.
    for (char c : old) winOld += c == '/' ? std::string("\\\\\\\\") : std::string(1, c);
    auto entry = [](const std::string& exec) {
        return "[Desktop Entry]\nType=Application\nExec=" + exec + "\n";
    };
    struct {
        const wchar_t* name;
        std::string exec;
        bool removed;
    } cases[] = {
        {L"Draskel Online.desktop", old + "/Launcher.exe", true},
        {L"draskel-gone.desktop", own + "/nowhere/launcher.EXE --x", true},
        {L"DRASKEL_wine.desktop", "env WINEPREFIX=/p wine \"" + winOld + "\\\\\\\\Launcher.exe\"",
         true},
        {L"Draskel plain.desktop", own + "/plain/Launcher.exe", false},  // folder without a client
        {L"Draskel own.desktop", own + "/Launcher.exe", false},          // the current launcher
        {L"Draskel game.desktop", old + "/Client.exe", false},           // not a launcher
        {L"Other.desktop", old + "/Launcher.exe", false},                // not the product's
        {L"Draskel.txt", old + "/Launcher.exe", false},                  // not a desktop entry
    };
    for (const auto& c : cases) WriteFile(JoinPath(desk, c.name), entry(c.exec));
    // The missing folder is included so the call also runs over a folder that does not exist.
    RemoveOldShortcutsIn({desk, dir_ / L"missing"});
    for (const auto& c : cases)
        EXPECT_EQ(!PathExists(JoinPath(desk, c.name)), c.removed) << Narrow(c.name);

    std::string log = test::LogText();
    std::string d = Narrow(desk);
    EXPECT_NE(log.find("удалён ярлык старого лаунчера: " + d + "/Draskel Online.desktop → " + old +
                       "/Launcher.exe"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("удалён ярлык старого лаунчера: " + d + "/DRASKEL_wine.desktop → " + old +
                       "/Launcher.exe"),
              std::string::npos);
    // Kept launcher shortcuts are logged with their target and a keep note; the client shortcut is
    // logged by its desktop path only.
    EXPECT_NE(log.find("  ведёт на " + own + "/Launcher.exe — оставляем"), std::string::npos);
    EXPECT_NE(log.find("  ведёт на " + own + "/plain/Launcher.exe — оставляем"), std::string::npos);
    EXPECT_NE(log.find("ярлык на рабочем столе: " + d + "/Draskel game.desktop"),
              std::string::npos);
    EXPECT_EQ(log.find("Other.desktop"), std::string::npos);
    EXPECT_EQ(log.find(old + "/Client.exe"),
              std::string::npos);  // a non-launcher target is not logged
}

TEST_F(CopiesTest, ShortcutFoldersFollowUserDirs) {
    std::string home = dir_.narrow();
    const char* names[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* n : names) {
        const char* v = getenv(n);
        saved.emplace_back(n, v ? v : "");
    }
    // HOME points at the temp folder with the XDG variables unset, so the folders derive from HOME
    // alone.
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    std::vector<std::wstring> plain = ShortcutFolders();
    // user-dirs.dirs names the desktop with $HOME, which must be expanded, and its comment line
    // must be skipped.
    WriteFile(dir_ / L".config/user-dirs.dirs",
              "# comment\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n");
    std::vector<std::wstring> named = ShortcutFolders();
    // The environment is restored before any ASSERT, because a failing ASSERT returns at once and
    // would leave HOME changed for later tests.
    for (const auto& [n, v] : saved)
        if (v.empty())
            unsetenv(n.c_str());
        else
            setenv(n.c_str(), v.c_str(), 1);
    // Without user-dirs.dirs, the desktop is HOME/Desktop, and the applications folder under
    // .local/share comes second.
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0], dir_ / L"Desktop");
    EXPECT_EQ(plain[1], dir_ / L".local/share/applications");
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0], dir_ / L"Рабочий стол");
}

}  // namespace
}  // namespace dkl
