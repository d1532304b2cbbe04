// Legacy delta transfer against the fake legacy file server over real UDP
// sockets on loopback: a sync through a lossy relay, misbehaving servers,
// and transfers killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/legacy_server.h"
#include "support/process_helpers.h"
#include "support/test_support.h"
#include "update/legacy.h"
#include "update/raknet_socket.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::TempDir;

// Each byte is the low byte of the next mt19937 output from seed, so a given (n, seed) yields the
// same content on client and server, and different seeds give different data of the same size.
std::string Pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Forwards datagrams between one client and the server, losing,
// duplicating and reordering them as a seeded random source decides.
class LossyRelay {
  public:
    LossyRelay(uint16_t serverPort, uint32_t seed) : server_{0x7F000001, serverPort}, rng_(seed) {
        std::string err;
        EXPECT_TRUE(front_.Open(0, true, err)) << err;
        EXPECT_TRUE(back_.Open(0, true, err)) << err;
        thread_ = std::thread([this] { Run(); });
    }
    // Run checks stop_ once per outer loop pass, so the join waits for its current wait and drain
    // to end.
    ~LossyRelay() {
        stop_ = true;
        thread_.join();
    }
    // The client is given this port instead of the server's, so every datagram passes through
    // Forward.
    uint16_t Port() const { return front_.LocalPort(); }
    // The tests read these counters to confirm that the chosen seed really dropped, duplicated and
    // reordered something.
    uint64_t dropped = 0, duplicated = 0, reordered = 0;

  private:
    // One roll in 0..99 decides the datagram's fate: 0–7 drop (8%), 8–11 send twice (4%), 12–19
    // hold back (8%), otherwise a plain send. With roll 15 and nothing held, the datagram is
    // stored. With roll 15 while already holding, it falls through to a plain send. Every datagram
    // that goes out releases the held one right after it, so the two swap order. A drop leaves the
    // held datagram waiting longer. data is taken by value so it can be moved into held.
    void Forward(rak::UdpSocket& via, const rak::Address& to, std::string data, std::string& held,
                 bool& holding) {
        std::uniform_int_distribution<int> pct(0, 99);
        int roll = pct(rng_);
        if (roll < 8) {
            ++dropped;
            return;
        }
        if (roll < 12) {
            ++duplicated;
            via.Send(to, data.data(), data.size());
        } else if (roll < 20 && !holding) {
            // Held back and sent after the next one.
            ++reordered;
            held = std::move(data);
            holding = true;
            return;
        }
        via.Send(to, data.data(), data.size());
        if (holding) {
            via.Send(to, held.data(), held.size());
            holding = false;
        }
    }

    // Each direction keeps its own hold state, so a held upstream datagram is released only by
    // later upstream traffic, and likewise downstream.
    void Run() {
        char buf[2048];
        bool holdUp = false, holdDown = false;
        std::string heldUp, heldDown;
        while (!stop_) {
            // Only front_ is waited on. back_ is drained after each wait returns, whether or not
            // the wait saw client traffic.
            front_.WaitReadable(2);
            rak::Address from;
            int n;
            while ((n = front_.Receive(buf, sizeof buf, from)) >= 0) {
                // The reply address is the latest sender on front_. Server datagrams that arrive
                // before any client datagram are discarded because client_.port is still zero.
                client_ = from;
                Forward(back_, server_, std::string(buf, n), heldUp, holdUp);
            }
            while ((n = back_.Receive(buf, sizeof buf, from)) >= 0)
                if (client_.port) Forward(front_, client_, std::string(buf, n), heldDown, holdDown);
        }
    }

    // front_ faces the client and back_ faces the server, so the server only ever sees the relay's
    // address as its peer.
    rak::UdpSocket front_, back_;
    rak::Address server_, client_;
    std::mt19937 rng_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Progress reports are appended under the lock, whichever thread delivers them. Saw reads all
// without the lock, so the tests call it only after DdtUpdate has returned.
struct Recorder {
    std::mutex mu;
    std::vector<UpProgress> all;
    ProgressFn Fn() {
        return [this](const UpProgress& p) {
            std::lock_guard lk(mu);
            all.push_back(p);
        };
    }
    // An empty text matches any report of that phase. For example, Saw(2, "") is true once any
    // phase-2 report has arrived.
    bool Saw(int phase, const std::string& text) {
        for (const auto& p : all)
            if (p.phase == phase && (text.empty() || p.text == text)) return true;
        return false;
    }
};

class LegacyTest : public ::testing::Test {
  protected:
    // Each test logs into its own temp dir, so LogText holds only that test's lines. Timeouts and
    // launcher files are reset so settings from an earlier test cannot carry over.
    void SetUp() override {
        LogInit(logs_.path());
        SetDdtTimeoutsForTest(DdtTimeouts{});
        DdtSetLauncherFiles({});
    }
    // Default timeouts are restored because several tests install clocks whose counters live in
    // shared state.
    void TearDown() override {
        SetDdtTimeoutsForTest(DdtTimeouts{});
        LogResetForTest();
    }
    TempDir logs_;
};

TEST_F(LegacyTest, SyncsCopyThroughLossyLinkAndKeepsPlayerFiles) {
    TempDir server, copy;
    std::map<std::string, std::string> files = {
        {"Client.exe", Pattern(70000, 1)},
        {"Game/data/world.pak", Pattern(3 << 20, 2)},  // many split parts
        {"Game/data/same.pak", Pattern(200000, 3)},
        {"Game/readme.txt", "новый текст\n"},
        {"Game/keys.cfg", "server keys\n"},
        {"Game/autoexec.cfg", "server defaults\n"},
    };
    for (const auto& [name, data] : files) test::WriteFile(server / Widen(name), data);
    test::WriteFile(copy / L"Game/data/same.pak", files["Game/data/same.pak"]);
    test::WriteFile(copy / L"Game/readme.txt", "старый текст\n");
    test::WriteFile(copy / L"Game/keys.cfg", "my keys\n");  // the player's: kept
    test::WriteFile(copy / L"Game/extra.dat", "local only\n");

    test::LegacyServer srv({server.path(), "", 0});
    ASSERT_TRUE(srv.Start());
    LossyRelay relay(srv.Port(), 1234);
    Recorder rec;
    std::atomic<bool> cancel{false};
    std::string error;
    // The client goes through the relay port, not the server's own port.
    ASSERT_TRUE(DdtUpdate(copy.path(), "127.0.0.1", relay.Port(), rec.Fn(), cancel, error))
        << error;
    // These counts depend on seed 1234 and enough traffic; a different seed or smaller files could
    // leave one at zero.
    EXPECT_GT(relay.dropped, 0u);
    EXPECT_GT(relay.duplicated, 0u);
    EXPECT_GT(relay.reordered, 0u);

    for (const auto& [name, data] : files) {
        // keys.cfg must keep the player's content even though the server's copy differs; every
        // other file must match the server.
        std::string want = name == "Game/keys.cfg" ? "my keys\n" : data;
        EXPECT_EQ(test::ReadFile(copy / Widen(name)), want) << name;
    }
    EXPECT_EQ(test::ReadFile(copy / L"Game/extra.dat"), "local only\n");
    EXPECT_TRUE(rec.Saw(1, "Сверка файлов игры…"));
    EXPECT_TRUE(rec.Saw(1, "Соединение с сервером обновлений…"));
    EXPECT_TRUE(rec.Saw(1, "Сервер сравнивает файлы…"));
    EXPECT_TRUE(rec.Saw(2, ""));
    EXPECT_TRUE(rec.Saw(3, "Обновление завершено"));
    EXPECT_TRUE(rec.Saw(4, "Обновление завершено"));
    // Client.exe, world.pak, readme.txt and autoexec.cfg written; keys kept.
    EXPECT_NE(test::LogText().find("записано файлов 4, сохранены настройки 1"), std::string::npos)
        << test::LogText();
    // The hash cache lines have the form size|mtime|hash|path (see the next test). The match
    // confirms that the rewritten readme.txt was recorded.
    std::string cache = test::ReadFile(copy / L"dklauncher.hashes");
    EXPECT_NE(cache.find("|Game/readme.txt\n"), std::string::npos);

    // A second run finds nothing to do (keys.cfg differs but stays kept).
    Recorder again;
    // The second run talks straight to the server port, without the relay.
    ASSERT_TRUE(DdtUpdate(copy.path(), "127.0.0.1", srv.Port(), again.Fn(), cancel, error))
        << error;
    EXPECT_TRUE(again.Saw(4, "Игра обновлена"));
}

// The cache line matches a.bin's real size and mtime but claims hash 77. The malformed "broken"
// line must be tolerated.
TEST_F(LegacyTest, CachedHashesAreUsedUntilAFileChanges) {
    TempDir copy;
    test::WriteFile(copy / L"a.bin", "content");
    uint64_t size, mtime;
    ASSERT_TRUE(FileSizeMtime(copy / L"a.bin", size, mtime));
    uint32_t real = LegacyFileHash(copy / L"a.bin", size);
    // A cache line with the same size and time but another hash wins over
    // reading the file; the server then sees that hash and resends the file.
    test::WriteFile(copy / L"dklauncher.hashes",
                    std::to_string(size) + "|" + std::to_string(mtime) + "|77|a.bin\nbroken\n");
    TempDir server;
    test::WriteFile(server / L"a.bin", "content");
    test::LegacyServer srv({server.path(), "", 0});
    ASSERT_TRUE(srv.Start());
    Recorder rec;
    std::atomic<bool> cancel{false};
    std::string error;
    ASSERT_TRUE(DdtUpdate(copy.path(), "127.0.0.1", srv.Port(), rec.Fn(), cancel, error)) << error;
    // The rewrite replaces the 77 entry with the real hash, which the final check looks for.
    EXPECT_TRUE(rec.Saw(4, "Обновление завершено"));  // resent because of the cached 77
    // The rewritten file has a new time, so the next run hashes it again and
    // finds it current.
    Recorder again;
    ASSERT_TRUE(DdtUpdate(copy.path(), "127.0.0.1", srv.Port(), again.Fn(), cancel, error))
        << error;
    EXPECT_TRUE(again.Saw(4, "Игра обновлена"));
    std::string cache = test::ReadFile(copy / L"dklauncher.hashes");
    EXPECT_NE(cache.find("|" + std::to_string(real) + "|a.bin\n"), std::string::npos) << cache;
}

// mode and chunk are handed to the fake server. Only outside is expected to succeed, because its
// bad names are skipped rather than fatal.
TEST_F(LegacyTest, MisbehavingServersAreRefusedWithoutLoss) {
    struct Case {
        const char* mode;
        uint32_t chunk;
        bool ok;
        std::string error;
    } cases[] = {
        {"outside", 0, true, ""},
        {"outside", 3, true, ""},
        {"larger", 0, false, "сервер обновлений прислал файл больше объявленного: "},
        {"larger", 3, false, "сервер обновлений прислал файл больше объявленного: "},
        {"silent", 0, false, "сервер обновлений перестал присылать данные"},
        {"full", 0, false, "сервер обновлений занят — попробуйте позже"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " chunk " + std::to_string(c.chunk));
        TempDir server, copy;
        test::WriteFile(server / L"Game/new.dat", "new data");
        test::WriteFile(copy / L"Game/new.dat", "old data");
        test::LegacyServer srv({server.path(), c.mode, 0, c.chunk});
        ASSERT_TRUE(srv.Start());
        // No real waiting: the clock runs a tenth of a second per look.
        auto ticks = std::make_shared<std::atomic<uint32_t>>(0);
        SetDdtTimeoutsForTest(
            DdtTimeouts{3000000000u, 90000, [ticks] { return ticks->fetch_add(100); }});
        Recorder rec;
        std::atomic<bool> cancel{false};
        std::string error;
        bool ok = DdtUpdate(copy.path(), "127.0.0.1", srv.Port(), rec.Fn(), cancel, error);
        EXPECT_EQ(ok, c.ok) << error;
        // Only a prefix is compared: for larger, text follows the fixed part. For the empty
        // expected error this compares "" with "", so the successful cases do not inspect error.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        if (!c.ok) {
            // Phase 5 must carry the same message the call returned, and the old file must be
            // untouched.
            EXPECT_TRUE(rec.Saw(5, error));
            EXPECT_EQ(test::ReadFile(copy / L"Game/new.dat"), "old data");
        }
        // The reset happens inside the loop so the next case's fresh counter starts from zero.
        SetDdtTimeoutsForTest(DdtTimeouts{});
    }
    // Nothing left the copy; every bad name was logged and skipped, those
    // with control characters escaped: a name cannot write its own line.
    std::string log = test::LogText();
    // The C++ string "\\x1B" is a literal backslash-x sequence, so the log must show control bytes
    // escaped. The last name embeds CR LF followed by text shaped like a log line.
    for (const char* bad :
         {"../escape.txt", "/tmp/dkl-abs.txt", "Game/../../up.txt", "C:/win.txt",
          "dklauncher.hashes", "a\\x1B.txt", "x\\x0D\\x0A2026-01-01 00:00:00.000 forged"})
        EXPECT_NE(log.find(std::string("пропущен подозрительный путь ") + bad), std::string::npos)
            << bad;
    // Had the CR LF been written raw, the forged text would begin its own line right after a
    // newline.
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00.000 forged"), std::string::npos) << log;
    // The absolute name must not have created a file outside the copy.
    EXPECT_FALSE(PathExists(L"/tmp/dkl-abs.txt"));
}

TEST_F(LegacyTest, LargeFilesArriveInAcknowledgedChunksStraightToDisk) {
    TempDir server, copy;
    std::map<std::string, std::string> files = {
        {"Game/data/world.pak", Pattern(350000, 7)},  // four chunks, each split
        {"Game/keys.cfg", Pattern(150000, 8)},        // chunked, and the player's
        {"Game/a.txt", "small a\n"},
        {"Game/b.txt", "small b\n"},
    };
    for (const auto& [name, data] : files) test::WriteFile(server / Widen(name), data);
    test::WriteFile(copy / L"Game/keys.cfg", "my keys\n");
    test::WriteFile(copy / L"Game/data/world.pak", Pattern(1000, 9));

    test::LegacyServer srv({server.path(), "", 0, 100000});
    ASSERT_TRUE(srv.Start());
    LossyRelay relay(srv.Port(), 77);
    Recorder rec;
    std::atomic<bool> cancel{false};
    std::string error;
    ASSERT_TRUE(DdtUpdate(copy.path(), "127.0.0.1", relay.Port(), rec.Fn(), cancel, error))
        << error;
    for (const auto& [name, data] : files) {
        std::string want = name == "Game/keys.cfg" ? "my keys\n" : data;
        EXPECT_EQ(test::ReadFile(copy / Widen(name)), want) << name;
    }
    // No .dkpart leftovers may remain beside the finished files once the run succeeds.
    EXPECT_FALSE(PathExists(copy / L"Game/data/world.pak.dkpart"));
    EXPECT_FALSE(PathExists(copy / L"Game/keys.cfg.dkpart"));
    // Every chunk was acknowledged (the sender waits for each before the
    // next): four of world.pak, two of keys.cfg, and one if the last file is
    // a small one.
    EXPECT_GE(srv.Acks(), 5);  // the last one may still be on its way
    // Six chunk acks plus at most one for a trailing small file gives seven.
    EXPECT_LE(srv.Acks(), 7);
    EXPECT_NE(test::LogText().find("записано файлов 3, сохранены настройки 1"), std::string::npos)
        << test::LogText();
    // Progress moved chunk by chunk, never backwards.
    uint64_t total = 0;
    // total is 350000 + 150000 + 8 + 8 = 500016. Every phase-2 report must carry it unchanged, and
    // doneBytes must only grow.
    for (const auto& [name, data] : files) total += data.size();
    uint64_t last = 0;
    std::set<uint64_t> worldSteps;
    for (const auto& p : rec.all) {
        if (p.phase != 2) continue;
        EXPECT_EQ(p.totalBytes, total);
        EXPECT_GE(p.doneBytes, last);
        last = p.doneBytes;
        if (p.file == "Game/data/world.pak") worldSteps.insert(p.doneBytes);
    }
    // At least four distinct doneBytes values while world.pak is in flight, one per chunk.
    EXPECT_GE(worldSteps.size(), 4u);
    EXPECT_EQ(last, total);
    EXPECT_TRUE(rec.Saw(4, "Обновление завершено"));
}

// A clock that is the line itself: time passes as bytes of the set arrive,
// at bytesPerSecond, as the progress reports tell.
struct LineClock {
    // Time is derived as doneBytes × 1000 / rate ms. For example, 65536 bytes at 8192 B/s gives
    // 8000 ms. The clock stands still between phase-2 reports.
    explicit LineClock(double bytesPerSecond) : rate(bytesPerSecond) {}
    double rate;
    std::shared_ptr<std::atomic<uint32_t>> ms = std::make_shared<std::atomic<uint32_t>>(0);
    ProgressFn Fn(Recorder& rec) {
        ProgressFn inner = rec.Fn();
        // The lambda captures this, so the LineClock must outlive the returned function. Now
        // copies the shared_ptr and needs no such care.
        return [this, inner](const UpProgress& p) {
            if (p.phase == 2) *ms = static_cast<uint32_t>(p.doneBytes * 1000.0 / rate);
            inner(p);
        };
    }
    std::function<uint32_t()> Now() {
        auto m = ms;
        return [m] { return m->load(); };
    }
};

TEST_F(LegacyTest, OnlyEnoughNewBytesCountAsProgress) {
    struct Case {
        const char* what;
        uint32_t chunk;
        size_t size;
        double bytesPerSecond;
        uint32_t minTotalMs;
        std::string error;
    } cases[] = {
        // A byte every ten seconds keeps sending, yet the set does not move.
        {"trickle", 1, 4000, 0.1, 600000, "сервер обновлений перестал присылать данные"},
        // Steady chunks, but the set would take far beyond its least rate
        // (2 MiB at 16 KiB/s: 128 s).
        {"slow", 64 * 1024, 2 << 20, 8 * 1024, 60000,
         "сервер обновлений передаёт файлы слишком медленно"},
        {"fast enough", 64 * 1024, 2 << 20, 32 * 1024, 60000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir server, copy;
        test::WriteFile(server / L"Game/big.pak", Pattern(c.size, 11));
        test::LegacyServer srv({server.path(), "", 0, c.chunk});
        ASSERT_TRUE(srv.Start());
        LineClock line(c.bytesPerSecond);
        DdtTimeouts t;
        t.now = line.Now();
        t.minTotalMs = c.minTotalMs;
        SetDdtTimeoutsForTest(t);
        Recorder rec;
        std::atomic<bool> cancel{false};
        std::string error;
        bool ok = DdtUpdate(copy.path(), "127.0.0.1", srv.Port(), line.Fn(rec), cancel, error);
        // Unlike the previous test, the error must match exactly.
        EXPECT_EQ(ok, c.error.empty()) << error;
        EXPECT_EQ(error, c.error);
        if (!ok) {
            EXPECT_TRUE(rec.Saw(5, c.error));
            // The copy started without big.pak, so a failed run must leave neither the file nor a
            // partial .dkpart.
            EXPECT_FALSE(PathExists(copy / L"Game/big.pak"));
            EXPECT_FALSE(PathExists(copy / L"Game/big.pak.dkpart"));
        } else {
            EXPECT_EQ(test::ReadFile(copy / L"Game/big.pak").size(), c.size);
        }
        SetDdtTimeoutsForTest(DdtTimeouts{});
    }
}

TEST_F(LegacyTest, NoServerMeansNoAnswer) {
    // The socket is bound and then closed to obtain a loopback port where nobody is listening.
    rak::UdpSocket closed;
    std::string err;
    ASSERT_TRUE(closed.Open(0, true, err));
    uint16_t port = closed.LocalPort();
    closed.Close();
    auto ticks = std::make_shared<std::atomic<uint32_t>>(0);
    // Each clock call advances 1000, so waits run out after a few calls.
    SetDdtTimeoutsForTest(DdtTimeouts{20000, 90000, [ticks] { return ticks->fetch_add(1000); }});
    TempDir copy;
    Recorder rec;
    std::atomic<bool> cancel{false};
    std::string error;
    EXPECT_FALSE(DdtUpdate(copy.path(), "127.0.0.1", port, rec.Fn(), cancel, error));
    EXPECT_EQ(error, "сервер обновлений не отвечает");
    // cancel is already set before the call starts, so the run reports cancellation instead of the
    // no-answer error.
    cancel = true;
    EXPECT_FALSE(DdtUpdate(copy.path(), "127.0.0.1", port, rec.Fn(), cancel, error));
    EXPECT_EQ(error, "Отменено");
}

// The twelve files have distinct old and new contents of different sizes, so a mix or a truncation
// would be caught. The server runs in its own process so that SIGKILL hits only the client.
TEST_F(LegacyTest, TransferKilledAtRandomMomentsLeavesEachFileOldOrNew) {
    TempDir server, copy;
    std::map<std::string, std::pair<std::string, std::string>> files;  // old, new
    for (int i = 0; i < 12; ++i) {
        std::string name = "Game/data/f" + std::to_string(i) + ".pak";
        files[name] = {Pattern(100000 + i * 7000, 100 + i), Pattern(150000 + i * 5000, 200 + i)};
        test::WriteFile(copy / Widen(name), files[name].first);
        test::WriteFile(server / Widen(name), files[name].second);
    }
    rak::UdpSocket probe;
    std::string err;
    ASSERT_TRUE(probe.Open(0, true, err));
    uint16_t port = probe.LocalPort();
    probe.Close();
    // port comes from the just-closed probe socket and is handed to the spawned server.
    pid_t srv = test::SpawnChild(DKL_BINARY_DIR "/tests/fakes/dkl_fake_legacy_server",
                                 {server.narrow(), std::to_string(port)});
    ASSERT_GT(srv, 0);

    std::mt19937 rng(99);
    for (int round = 0; round < 6; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::atomic<bool> cancel{false};
            std::string error;
            bool ok = DdtUpdate(
                copy.path(), "127.0.0.1", port, [](const UpProgress&) {}, cancel, error);
            // _exit keeps the forked child from running the parent's exit handlers and the test
            // framework's teardown a second time.
            _exit(ok ? 0 : 1);
        }
        // The kill moment is the point of the test, not a wait for an event.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);
        for (const auto& [name, v] : files) {
            std::string now = test::ReadFile(copy / Widen(name));
            // Each file must be entirely old or entirely new after every kill.
            EXPECT_TRUE(now == v.first || now == v.second) << name << " in round " << round;
        }
    }
    std::atomic<bool> cancel{false};
    std::string error;
    // A final uninterrupted run must bring every file to its new content, whatever state the kills
    // left behind.
    EXPECT_TRUE(DdtUpdate(
        copy.path(), "127.0.0.1", port, [](const UpProgress&) {}, cancel, error))
        << error;
    for (const auto& [name, v] : files) EXPECT_EQ(test::ReadFile(copy / Widen(name)), v.second);
    test::KillChild(srv);
}

}  // namespace
}  // namespace dkl
