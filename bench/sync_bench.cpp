// Channel sync benchmark on a synthetic copy (default 5000 files, 1 GiB):
//   check phase, cold (no index) against `openssl dgst -sha256` over the
//   same files, and warm (index hits) against a bare `find -printf` walk;
//   download phase from the fake update service on loopback (xz blobs)
//   against `curl | xz -d > file` run two at a time over the same blobs;
//   peak memory of the whole sync in a child process.
// Usage: sync_bench [work-dir] [files] [total-MiB]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "update/channel_sync.h"
#include "util/files.h"

extern char** environ;

namespace dkl {
namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs argv; returns the child's peak resident set in KiB (-1 on failure).
long Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    return ru.ru_maxrss;
}

long Sh(const std::string& cmd) {
    return Run({"/bin/sh", "-c", cmd});
}

// Half random, half repetitive 4 KiB blocks: xz roughly halves it.
void Generate(const std::wstring& root, int files, uint64_t total) {
    std::mt19937_64 rng(42);
    std::string block(4096, '\0');
    uint64_t avg = total / files;
    for (int i = 0; i < files; ++i) {
        uint64_t size = avg / 2 + rng() % avg;
        std::string path = "Game/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".dat";
        std::string data;
        data.reserve(size);
        while (data.size() < size) {
            if (rng() % 2) {
                for (size_t k = 0; k < block.size(); k += 8) {
                    uint64_t v = rng();
                    std::memcpy(&block[k], &v, 8);
                }
            } else {
                std::snprintf(block.data(), block.size(), "record %d ", i);
                for (size_t k = 16; k < block.size(); ++k)
                    block[k] = static_cast<char>('a' + (k * 7 + i) % 26);
            }
            data.append(block, 0, std::min<size_t>(block.size(), size - data.size()));
        }
        test::WriteFile(JoinPath(root, Widen(path)), data);
    }
}

bool LoadManifest(const std::wstring& tree, const std::string& channel, FastManifest& m) {
    std::string body, error;
    if (!ReadFileAll(JoinPath(tree, Widen("channels/" + channel + "/manifest.dkm")), body))
        return false;
    return FastParseManifest(body, channel, KeyRole::Game, m, error);
}

int ChildSync(const char* copy, const char* base, const char* channel) {
    std::atomic<bool> cancel{false};
    std::string error;
    bool unreachable = false;
    bool ok = FastUpdate(
        Widen(copy), base, channel, {}, [](const UpProgress&) {}, cancel, error, unreachable);
    if (!ok) std::fprintf(stderr, "sync failed: %s\n", error.c_str());
    return ok ? 0 : 1;
}

int Main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child-sync")
        return ChildSync(argv[2], argv[3], argv[4]);
    std::string work = argc > 1 ? argv[1] : "/tmp/dkl-sync-bench";
    int files = argc > 2 ? std::atoi(argv[2]) : 5000;
    uint64_t total = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024) << 20;
    std::wstring w = Widen(work), src = JoinPath(w, L"src"), tree = JoinPath(w, L"tree"),
                 copy = JoinPath(w, L"copy"), curlOut = JoinPath(w, L"curl");
    RemoveTree(w);
    EnsureDir(w);

    double t = Now();
    Generate(src, files, total);
    std::printf("generated %d files, %.0f MiB in %.1f s\n", files, total / 1048576.0, Now() - t);
    t = Now();
    if (!test::PublishTree(src, tree, "bench", 1, "--xz-level 1 --jobs 2")) return 1;
    std::printf("published in %.1f s\n", Now() - t);
    FastManifest m;
    if (!LoadManifest(tree, "bench", m)) return 1;
    uint64_t plain = 0, packed = 0;
    for (const auto& f : m.files) {
        plain += f.size;
        packed += f.packedSize ? f.packedSize : f.size;
    }
    std::printf("manifest: %zu files, %.1f MiB, blobs %.1f MiB\n", m.files.size(),
                plain / 1048576.0, packed / 1048576.0);

    test::FakeUpdateService fake(tree, "/upd");
    if (!fake.ok()) return 1;
    std::string ca = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";

    // Download phase: the launcher's sync in a child (peak memory), then the
    // reference pipeline over the same blobs, two at a time.
    t = Now();
    long rss = Run({"/proc/self/exe", "--child-sync", Narrow(copy), fake.base(), "bench"});
    double tSync = Now() - t;
    if (rss < 0) return 1;
    std::string list = work + "/blobs.txt";
    {
        std::string text;
        for (const auto& f : m.files)
            text += f.hash.substr(0, 2) + "/" + f.hash + (f.packedSize ? ".xz" : "") + "\n";
        test::WriteFile(Widen(list), text);
    }
    EnsureDir(curlOut);
    t = Now();
    std::string cmd = "xargs -P 2 -n 1 sh -c 'case \"$0\" in *.xz) curl -sf --cacert " + ca + " " +
                      fake.base() + "/blobs/$0 | xz -d > " + work +
                      "/curl/$(basename $0 .xz);; *) curl -sf --cacert " + ca + " " + fake.base() +
                      "/blobs/$0 > " + work + "/curl/$(basename $0);; esac' < " + list;
    if (Sh(cmd) < 0) return 1;
    double tCurl = Now() - t;
    std::printf(
        "download: sync %.2f s (%.0f MiB/s of files), curl|xz x2 %.2f s (%.0f MiB/s); ratio %.2f "
        "(target >= 0.8)\n",
        tSync, plain / 1048576.0 / tSync, tCurl, plain / 1048576.0 / tCurl, tCurl / tSync);
    std::printf("peak memory of the sync process: %.1f MB (target <= 100 MB)\n", rss * 1024 / 1e6);

    // Check phase on the now complete copy, page cache warm for everyone.
    std::atomic<bool> cancel{false};
    std::string error;
    auto check = [&](bool withIndex) {
        if (!withIndex) RemoveFile(JoinPath(copy, L"dklauncher.fastidx"));
        double s = Now();
        bool ok = FastSync(
            copy, fake.base(), m, {}, [](const UpProgress&) {}, cancel, error);
        double e = Now() - s;
        if (!ok) std::printf("check failed: %s\n", error.c_str());
        return e;
    };
    std::string copyN = Narrow(copy);
    Sh("find " + copyN + " -type f -name '*.dat' -print0 | xargs -0 cat > /dev/null");
    double cold = 1e9, dgst = 1e9, warm = 1e9, walk = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
        cold = std::min(cold, check(false));
        t = Now();
        Sh("find " + copyN +
           " -type f -name '*.dat' -print0 | xargs -0 openssl dgst -sha256 > /dev/null");
        dgst = std::min(dgst, Now() - t);
        warm = std::min(warm, check(true));
        t = Now();
        Sh("find " + copyN + " -type f -printf '%s %T@\\n' > /dev/null");
        walk = std::min(walk, Now() - t);
    }
    std::printf(
        "check cold: %.2f s (%.0f MiB/s), openssl dgst %.2f s (%.0f MiB/s); throughput ratio %.2f "
        "(target >= 0.9)\n",
        cold, plain / 1048576.0 / cold, dgst, plain / 1048576.0 / dgst, dgst / cold);
    std::printf("check warm: %.3f s, find -printf %.3f s; time ratio %.2f (target <= 1.5)\n", warm,
                walk, warm / walk);
    RemoveTree(w);
    return 0;
}

}  // namespace
}  // namespace dkl

int main(int argc, char** argv) {
    return dkl::Main(argc, argv);
}
