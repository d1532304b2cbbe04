// A sync killed with SIGKILL at random points of its work never leaves a file
// that is neither its old nor its new content, and the next sync completes.
// The test binary is its own child: started with DKL_SYNC_CHILD set, it runs
// one sync, writes every progress report to its standard output, and exits
// before the tests are set up. Kills are placed by those reports (a point of
// the work, not a moment), so they mean the same on any machine.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "net/crypto.h"
#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "update/channel_sync.h"
#include "util/files.h"

extern char** environ;

namespace dkl {
namespace {

// Child mode: DKL_SYNC_CHILD="<copy dir>\n<base>\n<channel>".
int RunChildIfAsked() {
    const char* spec = std::getenv("DKL_SYNC_CHILD");
    if (!spec) return 0;
    std::string s = spec;
    size_t a = s.find('\n'), b = s.find('\n', a + 1);
    std::atomic<bool> cancel{false};
    std::string error;
    bool unreachable = false;
    auto report = [](const UpProgress& p) {
        char line[96];
        int n = std::snprintf(line, sizeof line, "%d %llu %llu\n", p.phase,
                              static_cast<unsigned long long>(p.doneBytes),
                              static_cast<unsigned long long>(p.totalBytes));
        if (::write(1, line, static_cast<size_t>(n)) != n) std::_Exit(2);
    };
    bool ok = FastUpdate(Widen(s.substr(0, a)), s.substr(a + 1, b - a - 1), s.substr(b + 1), {},
                         report, cancel, error, unreachable);
    std::_Exit(ok ? 0 : 1);
}
const int g_child = RunChildIfAsked();

std::string Content(unsigned seed, size_t n) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // Half of the files compress (an .xz blob), half do not (a plain blob).
    bool text = seed % 2;
    for (auto& c : s) c = text ? static_cast<char>('a' + rng() % 4) : static_cast<char>(rng());
    return s;
}

// Starts the child; out gets the read end of its standard output.
pid_t SpawnChild(const std::wstring& copy, const std::string& base, const std::string& channel,
                 int& out) {
    std::string env = "DKL_SYNC_CHILD=" + Narrow(copy) + "\n" + base + "\n" + channel;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    out = fds[0];
    return pid;
}

// Where a run is killed: in the check phase, or once the downloads have
// passed a share of their bytes.
struct KillPoint {
    bool inCheck = false;
    double share = 0;  // of totalBytes, below 1
};

// Reads the child's reports until the kill point has passed; false when the
// child ended first.
bool ReachKillPoint(int out, const KillPoint& at) {
    std::string buf;
    char chunk[512];
    int checks = 0;
    for (;;) {
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            int phase = 0;
            unsigned long long done = 0, total = 0;
            std::sscanf(buf.c_str(), "%d %llu %llu", &phase, &done, &total);
            buf.erase(0, nl + 1);
            // The first report comes before the manifest, the second opens
            // the check of the files.
            if (at.inCheck && phase == 1 && ++checks == 2) return true;
            if (phase == 2 && total > 0 && static_cast<double>(done) >= at.share * total)
                return true;
        }
        ssize_t n = read(out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

TEST(SyncCrash, KilledSyncsLeaveOldOrNewFilesAndTheNextSyncCompletes) {
    ASSERT_EQ(g_child, 0);
    test::TempDir dir;
    std::wstring srcA = dir / L"a", srcB = dir / L"b", tree = dir / L"tree", copy = dir / L"copy";
    std::map<std::string, std::string> a, b;
    std::mt19937 rng(20261213);
    for (int i = 0; i < 40; ++i) {
        std::string path = (i % 3 ? "Game/" : "") + std::string("f") + std::to_string(i) + ".bin";
        size_t size = 2000 + rng() % 150000;
        a[path] = Content(1000 + i, size);
        // Most files change: some keep their size, some do not.
        if (i % 4 == 0)
            b[path] = a[path];
        else
            b[path] = Content(5000 + i, i % 4 == 1 ? size : size + 777);
    }
    for (int i = 0; i < 5; ++i)
        b["Game/new" + std::to_string(i) + ".bin"] = Content(9000 + i, 40000);
    test::WriteTree(srcA, a);
    test::WriteTree(srcB, b);
    ASSERT_TRUE(test::PublishTree(srcA, tree, "crash-a", 1, "--xz-level 1"));
    ASSERT_TRUE(test::PublishTree(srcB, tree, "crash-b", 1, "--xz-level 1"));
    test::FakeUpdateService fake(tree);
    ASSERT_TRUE(fake.ok());

    std::atomic<bool> cancel{false};
    std::string error;
    bool unreachable = false;
    auto noProgress = [](const UpProgress&) {};
    ASSERT_TRUE(
        FastUpdate(copy, fake.base(), "crash-b", {}, noProgress, cancel, error, unreachable))
        << error;
    ASSERT_TRUE(
        FastUpdate(copy, fake.base(), "crash-a", {}, noProgress, cancel, error, unreachable))
        << error;

    std::map<std::string, std::pair<std::string, std::string>>
        allowed;  // path -> hashes of a and b
    for (const auto& [p, data] : b)
        allowed[p] = {a.count(p) ? Sha256Hex(a[p]) : "", Sha256Hex(data)};

    // Throttled so that the rest of a sync after its kill point takes far
    // longer than the kill itself: the kills land during checks, downloads and
    // swaps, never after the end, however fast the machine.
    ASSERT_TRUE(fake.Control(R"({"throttle_kbps": 1000})"));
    const int kRuns = 50;
    int killed = 0;
    for (int run = 0; run < kRuns; ++run) {
        std::string channel = run % 2 ? "crash-a" : "crash-b";
        KillPoint at;
        at.inCheck = run % 5 == 0;
        at.share = static_cast<double>(rng() % 90) / 100.0;
        int out = -1;
        pid_t pid = SpawnChild(copy, fake.base(), channel, out);
        ASSERT_GT(pid, 0);
        ReachKillPoint(out, at);
        kill(pid, SIGKILL);
        close(out);
        int st = 0;
        waitpid(pid, &st, 0);
        if (WIFSIGNALED(st)) ++killed;  // not a child that had already finished
        for (const auto& [path, hashes] : allowed) {
            std::string h = Sha256Hex(test::ReadFile(JoinPath(copy, Widen(path))));
            EXPECT_TRUE(h == hashes.first || h == hashes.second)
                << "run " << run << ": " << path << " is " << h;
        }
    }
    std::printf("%d of %d syncs killed before they ended\n", killed, kRuns);
    EXPECT_GT(killed, kRuns * 9 / 10)
        << "the children must die mid-sync for the test to mean anything";

    ASSERT_TRUE(fake.Control(R"({"throttle_kbps": 0})"));
    for (const char* channel : {"crash-b", "crash-a"}) {
        ASSERT_TRUE(
            FastUpdate(copy, fake.base(), channel, {}, noProgress, cancel, error, unreachable))
            << channel << ": " << error;
        const auto& want = std::string(channel) == "crash-a" ? a : b;
        for (const auto& [path, data] : want)
            EXPECT_EQ(test::ReadFile(JoinPath(copy, Widen(path))), data) << path;
    }
}

}  // namespace
}  // namespace dkl
