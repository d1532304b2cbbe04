/*
 * Drives StartUpdate for each server copy against a fake update service, a legacy file server or
 * neither, in a temporary launcher folder, and checks the files, progress, reported failure and
 * log that result. The OrchestratorTest fixture sets up an AppScope for the folder, publishes
 * channel trees into tree_ and points Cfg() at whichever server a test starts. Run starts the
 * update and joins g_updWorker, so every check after it sees a finished update. Progress and
 * failure reports are read under g_mu because the worker writes them. Other cases cover the file
 * walk, seeding a new copy from another one on disk, and the admin no-update rule.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "net/crypto.h"
#include "support/app_scope.h"
#include "support/legacy_server.h"
#include "support/process_helpers.h"
#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "update/orchestrator.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::ReadFile;
using test::WriteFile;
using Files = std::map<std::string, std::string>;

// The progress text expected when the copy's client is running and the update is put off.
constexpr char kRunningText[] = "Игра запущена — обновление после её закрытия";

// A fixed seed makes the bytes, and so their SHA-256, the same on each run, which lets tests count
// blob requests by hash.
std::string Noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Every file under root with its content.
Files Snapshot(const std::wstring& root) {
    // An empty skip list, so every file is listed at any depth except the ones Walk always leaves
    // out.
    std::vector<LocalFile> list;
    Walk(root, L"", list, {});
    Files out;
    for (const auto& f : list) out[f.path] = ReadFile(JoinPath(root, Widen(f.path)));
    return out;
}

// A copy as the other server would hold it, with the player's own files.
const Files kOtherCopy = {
    {"Client.exe", "MZ client"},
    {"engine.dll", "engine"},
    {"Extra.DLL", "extra"},
    {"readme.txt", "not game data"},
    {"dklauncher.fastidx", "1|2|" + std::string(64, 'a') + "|x\n"},
    {"Game/data.pak", std::string(5000, 'd')},
    {"Game/maps/m1.map", "map one"},
    {"game/Keys.cfg", "bind x"},  // player settings, in any letter case
    {"Game/autoexec.cfg", "set r_mode \"9\"\n"},
    {"Game/ClientGameSettings.xml", "<s/>"},
    {"Tools/tool.bin", "tool"},
};
// The part of kOtherCopy that seeding copies: the client, its DLLs in any letter case, and Game/
// data other than settings. That is five of the eleven files.
const Files kSeeded = {
    {"Client.exe", "MZ client"},     {"engine.dll", "engine"},
    {"Extra.DLL", "extra"},          {"Game/data.pak", std::string(5000, 'd')},
    {"Game/maps/m1.map", "map one"},
};

class OrchestratorTest : public ::testing::Test {
  protected:
    void SetUp() override { Use(dir_.path()); }
    void TearDown() override {
        // The worker is joined before child processes are killed and the scope is reset, so no
        // update is still running while that state goes away.
        if (g_updWorker.joinable()) g_updWorker.join();
        for (pid_t p : children_) test::KillChild(p);
        SetWorkAreaForTest(0, 0);
        scope_.reset();
    }
    // A fresh launcher folder.
    void Use(const std::wstring& exeDir) {
        // The old scope is destroyed before the new one is built, so two scopes never exist
        // together.
        scope_.reset();
        scope_.emplace(exeDir, L"", JoinPath(exeDir, L"data"));
        SetWorkAreaForTest(1920, 1040);
        // No fast channel base either, until StartFake sets one.
        Cfg().updateBase.clear();
        // No legacy file server unless a test starts one.
        for (int i = 0; i < 2; ++i) Cfg().servers[i].updateHost.clear();
    }
    // Serves files as the server's legacy file server.
    void StartLegacy(int index, const Files& files) {
        // Each legacy server serves its own copy of the files under tmp_, and one StartLegacy call
        // replaces the previous server.
        std::wstring src = tmp_ / Widen("legacy" + std::to_string(index));
        test::WriteTree(src, files);
        legacy_ = std::make_unique<test::LegacyServer>(test::LegacyServerOptions{src, "", 0});
        ASSERT_TRUE(legacy_->Start());
        Cfg().servers[index].updateHost = "127.0.0.1";
        Cfg().servers[index].updatePort = legacy_->Port();
    }
    // Makes a threaded update synchronous: after it returns, all g_ state reflects the finished
    // run.
    static void Run(int index, bool fullCheck = false) {
        StartUpdate(index, fullCheck);
        if (g_updWorker.joinable()) g_updWorker.join();
    }
    // Copies the progress under g_mu so the read does not race the worker thread.
    static UpProgress Prog(int index) {
        std::lock_guard lk(g_mu);
        return g_copyProg[index];
    }
    static std::pair<int, std::string> Reported() {
        std::lock_guard lk(g_mu);
        return {g_updFailIdx, g_updFailErr};
    }
    // Each channel and version pair gets its own source folder, so a later Publish of the same
    // channel with a new version does not overwrite the earlier files.
    void Publish(const Files& files, const std::string& channel, unsigned long long version = 1) {
        std::wstring src = tmp_ / Widen("src-" + channel + std::to_string(version));
        test::WriteTree(src, files);
        ASSERT_TRUE(test::PublishTree(src, tree_, channel, version));
    }
    // Must come after Publish calls for the channels it serves, and it sets updateBase so updates
    // try the fast channel first.
    void StartFake() {
        fake_ = std::make_unique<test::FakeUpdateService>(tree_);
        ASSERT_TRUE(fake_->ok());
        Cfg().updateBase = fake_->base();
    }

    test::TempDir dir_, tmp_;
    std::optional<test::AppScope> scope_;
    std::wstring tree_ = tmp_ / L"tree";
    std::unique_ptr<test::FakeUpdateService> fake_;
    std::unique_ptr<test::LegacyServer> legacy_;
    std::vector<pid_t> children_;
};

// An empty fastChannel falls back to the server id, a set one replaces it, even "off", and classic
// adds "-classic".
TEST(UpdateChannel, Names) {
    struct {
        const char* id;
        const char* fast;
        bool classic;
        const char* name;
    } cases[] = {
        {"vornik", "", false, "vornik"},   {"vornik", "", true, "vornik-classic"},
        {"zerkal", "beta", false, "beta"}, {"zerkal", "beta", true, "beta-classic"},
        {"vornik", "off", false, "off"},   {"vornik", "off", true, "off-classic"},
        {"test", "", false, "test"},
    };
    for (const auto& c : cases) {
        GameServerCfg s;
        s.id = c.id;
        s.fastChannel = c.fast;
        EXPECT_EQ(UpdateChannelName(s, c.classic), c.name)
            << c.id << "/" << c.fast << "/" << c.classic;
    }
}

// The skip list applies only at the top and ignores letter case. dklauncher.hashes is dropped only
// at the top, and .dkpart files are dropped at any depth.
TEST_F(OrchestratorTest, WalkSkipsCopiesAtTheTopAndTransferLeftovers) {
    test::WriteTree(dir_.path(), {{"Client.exe", "c"},
                                  {"dklauncher.hashes", "h"},
                                  {"part.DKPART", "p"},
                                  {"Vornik/Client.exe", "skipped copy"},
                                  {"Game/dklauncher.hashes", "deeper: listed"},
                                  {"Game/x.dkpart", "p"},
                                  {"Game/sub/vornik/a.txt", "deeper: no skip list"}});
    std::vector<LocalFile> list;
    Walk(dir_.path(), L"", list, {L"vornik", L"data"});
    std::map<std::string, uint64_t> got;
    for (const auto& f : list) {
        got[f.path] = f.size;
        EXPECT_GT(f.mtime, 0u);
    }
    // Sizes are byte counts: "deeper: listed" is 14 bytes and "deeper: no skip list" is 20.
    std::map<std::string, uint64_t> want = {
        {"Client.exe", 1}, {"Game/dklauncher.hashes", 14}, {"Game/sub/vornik/a.txt", 20}};
    EXPECT_EQ(got, want);
}

// Files that already exist in the destination are kept, so m1.map keeps its own content.
TEST_F(OrchestratorTest, SeedingTakesClientLibrariesAndGameDataOnly) {
    std::wstring src = dir_ / L"src", dst = dir_ / L"dst";
    test::WriteTree(src, kOtherCopy);
    chmod(Narrow(JoinPath(src, L"Client.exe")).c_str(), 0755);
    WriteFile(JoinPath(dst, L"Game/maps/m1.map"), "already here");  // existing files stay

    std::vector<UpProgress> reports;
    std::atomic<bool> cancel{false};
    EXPECT_TRUE(SeedCopyFrom(
        src, dst, {}, [&](const UpProgress& p) { reports.push_back(p); }, cancel));
    Files want = kSeeded;
    want["Game/maps/m1.map"] = "already here";
    EXPECT_EQ(Snapshot(dst), want);
    struct stat st {};
    ASSERT_EQ(stat(Narrow(JoinPath(dst, L"Client.exe")).c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);  // still a program

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].phase, 1);
    EXPECT_EQ(reports[0].text, "Копирование файлов игры с диска…");
    // totalFiles counts every source file (11), not just the ones seeded.
    EXPECT_EQ(reports[0].totalFiles, kOtherCopy.size());
    // The log counts 4 files: the five seeded files less m1.map, which was already there.
    EXPECT_NE(test::LogText().find("update: копия " + Narrow(dst) + " заполнена с диска из " +
                                   Narrow(src) + ": 4 файлов"),
              std::string::npos);

    // Nothing new to copy, an empty source, a cancel before the first file.
    EXPECT_FALSE(SeedCopyFrom(
        src, dst, {}, [](const UpProgress&) {}, cancel));
    // Returns false when there is no source file to copy.
    EXPECT_FALSE(SeedCopyFrom(
        dir_ / L"empty", dir_ / L"dst2", {}, [](const UpProgress&) {}, cancel));
    // With cancel set before the first file, nothing is done and the destination folder is never
    // created.
    cancel = true;
    EXPECT_FALSE(SeedCopyFrom(
        src, dir_ / L"dst3", {}, [](const UpProgress&) {}, cancel));
    EXPECT_FALSE(PathExists(dir_ / L"dst3"));
}

TEST_F(OrchestratorTest, NewCopyIsSeededFromThePreferredSource) {
    struct {
        const char* name;
        int index;
        bool classic;
        const wchar_t* source;  // folder holding the other copy
        const wchar_t* target;
    } cases[] = {
        {"second server from the first", 1, false, L"vornik", L"zerkal"},
        {"first server from the second", 0, false, L"zerkal", L"vornik"},
        {"classic from its plain copy", 0, true, L"vornik", L"vornik_classic"},
        {"test server from the first", 2, false, L"vornik", L"test"},
        {"from an old install beside the launcher", 1, false, L"", L"zerkal"},
    };
    for (const auto& c : cases) {
        test::TempDir exe;
        Use(exe.path());
        // Only server 0 has a classic variant here, and its copy lives in vornik_classic.
        g_copyClassic[0] = c.classic;
        // An empty source means the other copy sits directly in the launcher folder, as an old
        // install would.
        test::WriteTree(*c.source ? exe / c.source : exe.path(), kOtherCopy);
        // A vornik folder with no client must not be taken as the source, since x.txt does not
        // turn up in the target.
        if (!*c.source) WriteFile(exe / L"vornik/Game/x.txt", "a copy without a client");
        Run(c.index);
        Files got = Snapshot(exe / c.target);
        // Ignored because it is not one of the seeded files, so only seeded content is compared.
        got.erase("Game/autoexec.cfg");
        EXPECT_EQ(got, kSeeded) << c.name;
        // No channel here and no legacy address: the update fails and is
        // reported, the seeded files stay.
        EXPECT_FALSE(g_copyOk[c.index]) << c.name;
        EXPECT_EQ(Prog(c.index).phase, 5) << c.name;
        EXPECT_EQ(Reported().first, c.index) << c.name;
    }
}

TEST_F(OrchestratorTest, FailureTextsWithoutAChannel) {
    Run(2);
    EXPECT_EQ(Prog(2).text, "нет адреса сервера обновлений");
    EXPECT_EQ(Reported(), std::make_pair(2, std::string("нет адреса сервера обновлений")));
    Run(0);
    EXPECT_EQ(Prog(0).text, "нет адреса сервера обновлений");
    EXPECT_FALSE(g_updating);
    EXPECT_EQ(g_updIdx, -1);
    EXPECT_TRUE(g_copyTried[0]);
    EXPECT_FALSE(g_copyTried[1]);
}

// /bin/sleep copied in as Client.exe gives a client process that runs for 60 seconds from inside
// the copy.
TEST_F(OrchestratorTest, ARunningCopyIsNeverTouched) {
    Publish({{"Client.exe", "new client"}, {"Game/data.pak", "new data"}}, "vornik");
    StartFake();
    std::wstring copy = dir_ / L"vornik";
    test::CopyExecutable(L"/bin/sleep", JoinPath(copy, L"Client.exe"));
    WriteFile(JoinPath(copy, L"Game/data.pak"), "old data");
    WriteFile(JoinPath(copy, L"dklauncher.hashes"), "cache");
    Files before = Snapshot(copy);
    pid_t pid = test::SpawnChild(Narrow(JoinPath(copy, L"Client.exe")), {"60"});
    ASSERT_GT(pid, 0);
    children_.push_back(pid);

    Run(0, true);  // even a full check leaves the hash cache alone
    EXPECT_EQ(Snapshot(copy), before);
    // No staging folder is made while the client runs.
    EXPECT_FALSE(PathExists(JoinPath(copy, L".dkupd")));
    EXPECT_FALSE(g_copyOk[0]);
    EXPECT_EQ(Prog(0).phase, 5);
    EXPECT_EQ(Prog(0).text, kRunningText);
    EXPECT_EQ(Reported().first, -1);  // no automatic report
    EXPECT_FALSE(g_updating);
}

TEST_F(OrchestratorTest, UpdatesFromTheChannelAndDownloadsOnlyTheDifferences) {
    std::string big = Noise(200000, 7);
    Files channel = kSeeded;
    channel["Game/data.pak"] = big;  // the one file that differs from the other copy
    channel["Game/new.txt"] = "new";
    Publish(channel, "vornik");
    StartFake();
    test::WriteTree(dir_ / L"zerkal", kOtherCopy);
    WriteFile(dir_ / L"vornik/Launcher.exe", "MZ old launcher");

    Run(0);
    EXPECT_TRUE(g_copyOk[0]);
    Files got = Snapshot(dir_ / L"vornik");
    EXPECT_NE(got.count("Game/autoexec.cfg"), 0u);  // the settings file is made after success
    for (const auto& [rel, data] : channel) EXPECT_EQ(got[rel], data) << rel;
    EXPECT_FALSE(PathExists(dir_ / L"vornik/Launcher.exe"));
    EXPECT_NE(test::LogText().find("удалён старый лаунчер из папки игры: " + dir_.narrow() +
                                   "/vornik/Launcher.exe"),
              std::string::npos);
    // A blob request count of zero proves the file came from the zerkal copy on disk.
    EXPECT_EQ(fake_->BlobRequests(Sha256Hex("engine")), 0);  // seeded, not downloaded
    EXPECT_EQ(fake_->BlobRequests(Sha256Hex("map one")), 0);
    EXPECT_EQ(fake_->BlobRequests(Sha256Hex(big)), 1);
    UpProgress p = Prog(0);
    EXPECT_EQ(p.phase, 4);
    EXPECT_EQ(p.text, "Обновление завершено");
    EXPECT_EQ(Reported().first, -1);

    // The test server keeps an old launcher in its folder.
    Publish({{"Client.exe", "test client"}}, "test");
    // Here the old Launcher.exe must survive, unlike in the vornik copy above.
    WriteFile(dir_ / L"test/Launcher.exe", "MZ old launcher");
    Run(2);
    EXPECT_TRUE(g_copyOk[2]);
    EXPECT_EQ(ReadFile(dir_ / L"test/Client.exe"), "test client");
    EXPECT_TRUE(PathExists(dir_ / L"test/Launcher.exe"));

    // A second check finds nothing to do.
    Run(0);
    EXPECT_TRUE(g_copyOk[0]);
    // This final text differs from the one after a download, which marks that nothing was fetched.
    EXPECT_EQ(Prog(0).text, "Игра обновлена");
}

// "Проверить и восстановить": a file damaged in place with its size and
// time unchanged is found and repaired, although the index vouches for it.
TEST_F(OrchestratorTest, FullCheckRepairsWhatTheIndexVouchesFor) {
    // The first Run downloads data.pak once, and the later cases count requests against that one.
    std::string big = Noise(200000, 9);
    Files channel = {{"Client.exe", "MZ client"}, {"Game/data.pak", big}};
    Publish(channel, "vornik");
    StartFake();
    Run(0);
    ASSERT_TRUE(g_copyOk[0]);

    std::wstring pak = dir_ / L"vornik/Game/data.pak";
    struct stat before {};
    ASSERT_EQ(stat(Narrow(pak).c_str(), &before), 0);
    std::string damaged = big;
    // Flipping one bit keeps the size, and utimensat then restores both times, so the size and
    // time match what the index recorded.
    damaged[1000] ^= 0x40;
    WriteFile(pak, damaged);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, Narrow(pak).c_str(), times, 0), 0);

    Run(0);  // the ordinary check trusts the index
    EXPECT_EQ(ReadFile(pak), damaged);
    // The count is still 1, so the ordinary check did not fetch the file again.
    EXPECT_EQ(fake_->BlobRequests(Sha256Hex(big)), 1);

    Run(0, true);
    EXPECT_TRUE(g_copyOk[0]);
    EXPECT_EQ(ReadFile(pak), big);
    // The full check hashes the file, sees the damage and downloads it once more.
    EXPECT_EQ(fake_->BlobRequests(Sha256Hex(big)), 2);
    EXPECT_EQ(Prog(0).text, "Обновление завершено");
}

// With fastChannel "off" the plain copy's channel is named "off" and the classic copy's is
// "off-classic", following UpdateChannelName.
TEST_F(OrchestratorTest, ChannelOffSkipsTheChannelButItsClassicVariantUsesOne) {
    Cfg().servers[0].fastChannel = "off";
    Publish({{"Client.exe", "classic client"}, {"Game/a.txt", "4:3"}}, "off-classic");
    Publish({{"Client.exe", "plain client"}}, "off");
    StartFake();
    StartLegacy(0, {{"Client.exe", "legacy client"}});

    // The "off" channel exists on the fake service, yet the plain copy still comes from legacy.
    Run(0);
    EXPECT_TRUE(g_copyOk[0]);
    // The channel named off was never used: the legacy server filled the copy.
    EXPECT_EQ(ReadFile(dir_ / L"vornik/Client.exe"), "legacy client");
    EXPECT_EQ(Prog(0).text, "Обновление завершено");

    g_copyClassic[0] = true;
    Run(0);
    EXPECT_TRUE(g_copyOk[0]);
    EXPECT_EQ(ReadFile(dir_ / L"vornik_classic/Client.exe"), "classic client");
    EXPECT_EQ(ReadFile(dir_ / L"vornik_classic/Game/a.txt"), "4:3");
}

// Port 1 refuses the connection, which counts as unreachable and leads to the legacy transfer.
TEST_F(OrchestratorTest, AnUnreachableChannelFallsBackToTheLegacyTransfer) {
    Cfg().updateBase = "https://127.0.0.1:1";  // nothing listens there
    StartLegacy(1, {{"Client.exe", "legacy client"}, {"Game/keys.cfg", "server keys"}});
    // A keys.cfg already present in the copy wins over the server's version, which the log counts
    // as one kept settings file.
    WriteFile(dir_ / L"zerkal/Game/keys.cfg", "my keys");
    Run(1);
    EXPECT_TRUE(g_copyOk[1]);
    EXPECT_EQ(ReadFile(dir_ / L"zerkal/Client.exe"), "legacy client");
    EXPECT_EQ(ReadFile(dir_ / L"zerkal/Game/keys.cfg"), "my keys");
    std::string log = test::LogText();
    EXPECT_NE(log.find(" — старый протокол"), std::string::npos) << log;
    EXPECT_NE(log.find("записано файлов 1, сохранены настройки 1"), std::string::npos) << log;
}

// Stands in for the relay program: forwards UDP from the local port to the
// target (ignoring the proxy) and notes its arguments.
constexpr char kRelayStandIn[] = R"(#!/usr/bin/python3
import select, socket, sys
lport, phost, pport, thost, tport = sys.argv[1:6]
with open(sys.argv[0] + ".args", "w") as f:
    f.write(" ".join(sys.argv[1:]))
front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
front.bind(("127.0.0.1", int(lport)))
back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
back.bind(("127.0.0.1", 0))
client = None
while True:
    ready, _, _ = select.select([front, back], [], [])
    for s in ready:
        data, addr = s.recvfrom(65536)
        if s is front:
            client = addr
            back.sendto(data, (thost, int(tport)))
        elif client:
            front.sendto(data, client)
)";

// With socksProxy set, the legacy transfer runs the dkl_udp_socks program from the launcher folder
// as a UDP relay.
TEST_F(OrchestratorTest, WithAProxyTheLegacyTransferGoesThroughTheUdpRelay) {
    Cfg().socksProxy = "127.0.0.1:1080";
    StartLegacy(1, {{"Client.exe", "relayed client"}});
    test::WriteExecutable(dir_ / L"dkl_udp_socks", kRelayStandIn);
    Run(1);
    EXPECT_TRUE(g_copyOk[1]) << Prog(1).text;
    EXPECT_EQ(ReadFile(dir_ / L"zerkal/Client.exe"), "relayed client");
    // The arguments are the local port 60111, the proxy host and port, and the legacy server's
    // host and port, in that order.
    EXPECT_EQ(ReadFile(dir_ / L"dkl_udp_socks.args"),
              "60111 127.0.0.1 1080 127.0.0.1 " + std::to_string(legacy_->Port()));
    EXPECT_NE(test::LogText().find("vpn: dkl_udp_socks 127.0.0.1:60111"), std::string::npos);
}

TEST_F(OrchestratorTest, AChannelThatCannotBeHadFailsWithItsOwnError) {
    Publish({{"Client.exe", "c"}}, "vornik");
    StartFake();
    // A 503 for the manifest is treated like no service at all, so the legacy path is tried next.
    ASSERT_TRUE(fake_->Control(R"({"manifest_status": 503})"));
    Run(0);
    EXPECT_FALSE(g_copyOk[0]);
    UpProgress p = Prog(0);
    EXPECT_EQ(p.phase, 5);
    // A service that is down counts as unreachable: the legacy transfer is
    // tried, and this server has no legacy address.
    EXPECT_EQ(p.text, "нет адреса сервера обновлений");
    EXPECT_EQ(Reported(), std::make_pair(0, p.text));
    std::string log = test::LogText();
    EXPECT_NE(log.find("быстрая раздача vornik: "), std::string::npos) << log;
    EXPECT_NE(log.find(" — старый протокол"), std::string::npos) << log;

    // An older version than the one accepted before is refused.
    fake_->Reset();
    Publish({{"Client.exe", "c2"}}, "vornik", 5);
    Run(0);
    ASSERT_TRUE(g_copyOk[0]);
    // Version 4 is below the version 5 recorded for vornik after the last success, so it is
    // refused before any file changes.
    Publish({{"Client.exe", "c-old"}}, "vornik", 4);
    Run(0);
    EXPECT_FALSE(g_copyOk[0]);
    EXPECT_EQ(Prog(0).text, "раздача отдала старую версию обновления — отклонено");
    EXPECT_EQ(ReadFile(dir_ / L"vornik/Client.exe"), "c2");
}

TEST_F(OrchestratorTest, PauseCancelsWithoutReportAndResumeFinishes) {
    Files files = {{"Client.exe", "c"}, {"Game/big.bin", Noise(1500000, 3)}};
    Publish(files, "vornik");
    StartFake();
    // At 100 kbps the 1.5 MB file takes long enough that the download can be seen in progress and
    // then cancelled.
    ASSERT_TRUE(fake_->Control(R"({"throttle_kbps": 100})"));
    StartUpdate(0, false);
    EXPECT_TRUE(g_updating);
    // While an update runs, a second StartUpdate is ignored and does not even mark the copy as
    // tried.
    StartUpdate(1, false);  // one update at a time
    EXPECT_FALSE(g_copyTried[1]);
    // Polls for up to 30 seconds (3000 × 10 ms) for phase 2 with bytes done.
    for (int i = 0; i < 3000; ++i) {
        UpProgress p = Prog(0);
        if (p.phase == 2 && p.doneBytes > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(Prog(0).phase, 2);  // the bottom bar sees real download progress
    // Paused plus cancel ends with the cancelled text and no failure report.
    g_copyPaused[0] = true;
    g_cancel = true;
    g_updWorker.join();
    EXPECT_FALSE(g_copyOk[0]);
    EXPECT_EQ(Prog(0).phase, 5);
    EXPECT_EQ(Prog(0).text, "Отменено");
    EXPECT_EQ(Reported().first, -1);

    ASSERT_TRUE(fake_->Control(R"({"throttle_kbps": 0})"));
    Run(0);
    // A new run clears the pause flag and completes the download.
    EXPECT_FALSE(g_copyPaused[0]);
    EXPECT_TRUE(g_copyOk[0]);
    EXPECT_EQ(ReadFile(dir_ / L"vornik/Game/big.bin"), files["Game/big.bin"]);
}

// Updates are off only when the preference is set, the user is an admin (now or cached) and g_shot
// is false.
TEST_F(OrchestratorTest, NoUpdatesOnlyForAdministratorsWhoAskedForIt) {
    struct {
        bool pref, admin, cached, shot, off;
    } cases[] = {
        {true, true, false, false, true},   {true, false, true, false, true},
        {true, false, false, false, false}, {false, true, true, false, false},
        {true, true, true, true, false},
    };
    for (const auto& c : cases) {
        UserPrefs().adminNoUpdates = c.pref;
        g_isAdmin = c.admin;
        g_adminCached = c.cached;
        g_shot = c.shot;
        EXPECT_EQ(NoUpdates(), c.off) << c.pref << c.admin << c.cached << c.shot;
    }
    // Demonstration mode never starts an update.
    StartUpdate(0, false);
    EXPECT_FALSE(g_updating);
    EXPECT_FALSE(g_copyTried[0]);
}

}  // namespace
}  // namespace dkl
