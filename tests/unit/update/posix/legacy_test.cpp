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
    ~LossyRelay() {
        stop_ = true;
        thread_.join();
    }
    uint16_t Port() const { return front_.LocalPort(); }
    uint64_t dropped = 0, duplicated = 0, reordered = 0;

  private:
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

    void Run() {
        char buf[2048];
        bool holdUp = false, holdDown = false;
        std::string heldUp, heldDown;
        while (!stop_) {
            front_.WaitReadable(2);
            rak::Address from;
            int n;
            while ((n = front_.Receive(buf, sizeof buf, from)) >= 0) {
                client_ = from;
                Forward(back_, server_, std::string(buf, n), heldUp, holdUp);
            }
            while ((n = back_.Receive(buf, sizeof buf, from)) >= 0)
                if (client_.port) Forward(front_, client_, std::string(buf, n), heldDown, holdDown);
        }
    }

    rak::UdpSocket front_, back_;
    rak::Address server_, client_;
    std::mt19937 rng_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Recorder {
    std::mutex mu;
    std::vector<UpProgress> all;
    ProgressFn Fn() {
        return [this](const UpProgress& p) {
            std::lock_guard lk(mu);
            all.push_back(p);
        };
    }
    bool Saw(int phase, const std::string& text) {
        for (const auto& p : all)
            if (p.phase == phase && (text.empty() || p.text == text)) return true;
        return false;
    }
};

class LegacyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogInit(logs_.path());
        SetDdtTimeoutsForTest(DdtTimeouts{});
        DdtSetLauncherFiles({});
    }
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
    ASSERT_TRUE(DdtUpdate(copy.path(), "127.0.0.1", relay.Port(), rec.Fn(), cancel, error))
        << error;
    EXPECT_GT(relay.dropped, 0u);
    EXPECT_GT(relay.duplicated, 0u);
    EXPECT_GT(relay.reordered, 0u);

    for (const auto& [name, data] : files) {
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
    std::string cache = test::ReadFile(copy / L"dklauncher.hashes");
    EXPECT_NE(cache.find("|Game/readme.txt\n"), std::string::npos);

    // A second run finds nothing to do (keys.cfg differs but stays kept).
    Recorder again;
    ASSERT_TRUE(DdtUpdate(copy.path(), "127.0.0.1", srv.Port(), again.Fn(), cancel, error))
        << error;
    EXPECT_TRUE(again.Saw(4, "Игра обновлена"));
}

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

TEST_F(LegacyTest, MisbehavingServersAreRefusedWithoutLoss) {
    struct Case {
        const char* mode;
        bool ok;
        std::string error;
    } cases[] = {
        {"outside", true, ""},
        {"larger", false, "сервер обновлений прислал файл больше объявленного: "},
        {"silent", false, "сервер обновлений перестал присылать данные"},
        {"full", false, "сервер обновлений занят — попробуйте позже"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir server, copy;
        test::WriteFile(server / L"Game/new.dat", "new data");
        test::WriteFile(copy / L"Game/new.dat", "old data");
        test::LegacyServer srv({server.path(), c.mode, 0});
        ASSERT_TRUE(srv.Start());
        // No real waiting: the clock runs a second per look.
        auto ticks = std::make_shared<std::atomic<uint32_t>>(0);
        SetDdtTimeoutsForTest(
            DdtTimeouts{3000000000u, 90000, [ticks] { return ticks->fetch_add(1000); }});
        Recorder rec;
        std::atomic<bool> cancel{false};
        std::string error;
        bool ok = DdtUpdate(copy.path(), "127.0.0.1", srv.Port(), rec.Fn(), cancel, error);
        EXPECT_EQ(ok, c.ok) << error;
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        if (!c.ok) {
            EXPECT_TRUE(rec.Saw(5, error));
            EXPECT_EQ(test::ReadFile(copy / L"Game/new.dat"), "old data");
        }
        SetDdtTimeoutsForTest(DdtTimeouts{});
    }
    // Nothing left the copy; every bad name was logged and skipped.
    std::string log = test::LogText();
    for (const char* bad : {"../escape.txt", "/tmp/dkl-abs.txt", "Game/../../up.txt", "C:/win.txt",
                            "dklauncher.hashes"})
        EXPECT_NE(log.find(std::string("пропущен подозрительный путь ") + bad), std::string::npos)
            << bad;
    EXPECT_FALSE(PathExists(L"/tmp/dkl-abs.txt"));
}

TEST_F(LegacyTest, NoServerMeansNoAnswer) {
    rak::UdpSocket closed;
    std::string err;
    ASSERT_TRUE(closed.Open(0, true, err));
    uint16_t port = closed.LocalPort();
    closed.Close();
    auto ticks = std::make_shared<std::atomic<uint32_t>>(0);
    SetDdtTimeoutsForTest(DdtTimeouts{20000, 90000, [ticks] { return ticks->fetch_add(1000); }});
    TempDir copy;
    Recorder rec;
    std::atomic<bool> cancel{false};
    std::string error;
    EXPECT_FALSE(DdtUpdate(copy.path(), "127.0.0.1", port, rec.Fn(), cancel, error));
    EXPECT_EQ(error, "сервер обновлений не отвечает");
    cancel = true;
    EXPECT_FALSE(DdtUpdate(copy.path(), "127.0.0.1", port, rec.Fn(), cancel, error));
    EXPECT_EQ(error, "Отменено");
}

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
            _exit(ok ? 0 : 1);
        }
        // The kill moment is the point of the test, not a wait for an event.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);
        for (const auto& [name, v] : files) {
            std::string now = test::ReadFile(copy / Widen(name));
            EXPECT_TRUE(now == v.first || now == v.second) << name << " in round " << round;
        }
    }
    std::atomic<bool> cancel{false};
    std::string error;
    EXPECT_TRUE(DdtUpdate(
        copy.path(), "127.0.0.1", port, [](const UpProgress&) {}, cancel, error))
        << error;
    for (const auto& [name, v] : files) EXPECT_EQ(test::ReadFile(copy / Widen(name)), v.second);
    test::KillChild(srv);
}

}  // namespace
}  // namespace dkl
