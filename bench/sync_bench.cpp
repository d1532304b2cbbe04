// Channel sync benchmark against the standard tools, same data, same run.
//
// Each data set (small files of ~8 KiB; large files) is published with
// dkl-publish and served by nginx over HTTPS on loopback. Jobs, in
// interleaved rounds (the order rotates each round, and the load average is
// printed at the start of each):
//   sync   the launcher's update of an empty copy, against two peer
//          pipelines over the same blobs: `curl --parallel --parallel-max 4`
//          (one curl process for all files) and `aria2c -x4 -j4`, each
//          followed by `xz -d` on both cores and `sha256sum -c`. Everyone
//          trusts a CA bundle of the system's size (the system bundle plus
//          the test CA), as a player's machine has.
//   check  full check of the finished copy without its index, page cache
//          warm, against `openssl dgst -sha256` given the same list of files
//          (written beforehand, as the launcher has its manifest).
//   warm   check with the index in place against a bare `find -printf` walk.
// Every job prints time, CPU (user + system, children included), peak RSS,
// and the launcher's time over the best peer's (median of the rounds).
//
// Usage: sync_bench [--work DIR] [--small 1000,10000,50000] [--large-mib 1024]
//                   [--large-files 40] [--rounds 3] [--quick] [--checks-only]
//                   [--keep]
//   --small none / --large-mib 0 skip a kind; --quick = --small 1000
//   --large-mib 64 --rounds 1.
//   --checks-only: the check and warm jobs alone, on a copy made of the
//   generated files themselves (no server, no sync).
//   --keep: the work folder stays; a later --checks-only --keep run takes up
//   each set found complete there instead of generating it again.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "support/nginx_tree.h"
#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "update/channel_sync.h"
#include "update/manifest.h"
#include "util/files.h"

namespace dkl {
namespace {

using bench::LoadAvg;
using bench::Median;
using bench::Now;

struct RunResult {
    bool ok = false;
    double wall = 0;  // seconds
    double cpu = 0;   // user + system seconds, waited-for children included
    double rssMb = 0;
};

std::string g_stats;  // GNU time's output file
std::string g_self;   // this program, for the child modes

// Runs argv under GNU time and waits. Its figures cover the process and
// every descendant waited for (a shell pipeline counts whole); the peak RSS
// is that of the largest of them, measured from time's own small image (a
// child spawned straight from here would start from this process's peak).
RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/time", "-f", "%e %U %S %M", "-o", g_stats});
    RunResult r;
    const pid_t pid = bench::Spawn(std::move(args));
    if (pid < 0) return r;
    const int st = bench::WaitChild(pid);
    std::string text;
    ReadFileAll(Widen(g_stats), text);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t nl = text.rfind('\n');
    double user = 0, sys = 0, rssKb = 0;
    if (std::sscanf(text.c_str() + (nl == std::string::npos ? 0 : nl + 1), "%lf %lf %lf %lf",
                    &r.wall, &user, &sys, &rssKb) != 4)
        return r;
    r.cpu = user + sys;
    r.rssMb = rssKb * 1024 / 1e6;
    r.ok = bench::ExitedZero(st);
    return r;
}

RunResult Sh(const std::string& cmd) {
    return Run({"/bin/sh", "-c", cmd});
}

// Half random, half repetitive 4 KiB blocks: xz roughly halves it. Sizes
// spread from half to one and a half times the average.
void Generate(const std::wstring& root, int files, uint64_t total, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const uint64_t avg = std::max<uint64_t>(1, total / uint64_t(files));
    for (int i = 0; i < files; ++i) {
        uint64_t size = avg / 2 + rng() % avg;
        std::string path = "Game/d" + std::to_string(i % 64) + "/f" + std::to_string(i) + ".dat";
        std::string data = bench::MixedData(size, rng, i);
        test::WriteFile(JoinPath(root, Widen(path)), data);
    }
}

bool LoadManifest(const std::wstring& tree, const std::string& channel, FastManifest& m) {
    std::string body, error;
    if (!ReadFileAll(JoinPath(tree, Widen("channels/" + channel + "/manifest.dkm")), body))
        return false;
    return FastParseManifest(body, channel, KeyRole::Game, m, error);
}

// --- Child modes: the launcher's work in its own process (CPU, RSS) -------

int ChildSync(const char* copy, const char* base, const char* channel) {
    std::atomic<bool> cancel{false};
    std::string error;
    bool unreachable = false;
    bool ok = FastUpdate(
        Widen(copy), base, channel, {}, [](const UpProgress&) {}, cancel, error, unreachable);
    if (!ok) std::fprintf(stderr, "sync failed: %s\n", error.c_str());
    return ok ? 0 : 1;
}

// full: without the index (every file hashed); else with it.
int ChildCheck(const char* copy, const char* tree, const char* channel, const char* base,
               bool full) {
    FastManifest m;
    if (!LoadManifest(Widen(tree), channel, m)) return 1;
    if (full) RemoveFile(JoinPath(Widen(copy), L"dklauncher.fastidx"));
    std::atomic<bool> cancel{false};
    std::string error;
    int written = 0;
    bool ok = FastSync(
        Widen(copy), base, m, {}, [](const UpProgress&) {}, cancel, error, &written);
    if (!ok || written != 0) {
        std::fprintf(stderr, "check failed: %s (%d written)\n", error.c_str(), written);
        return 1;
    }
    return 0;
}

// --- Jobs ------------------------------------------------------------------

struct Tool {
    std::string name;
    std::vector<RunResult> runs;
};

struct Job {
    std::string name;
    std::vector<Tool> tools;    // the launcher first, then the peers
    size_t files = 0;           // manifest entries, for the cost per file
    std::vector<double> loads;  // one-minute load average at each round
};

std::vector<Job> g_jobs;

void PrintJob(const Job& job) {
    double best = 0;
    for (size_t i = 1; i < job.tools.size(); ++i) {
        std::vector<double> w;
        for (const auto& r : job.tools[i].runs) w.push_back(r.wall);
        const double m = Median(w);
        if (m > 0 && (best == 0 || m < best)) best = m;
    }
    for (const Tool& t : job.tools) {
        std::vector<double> w, c, s;
        bool ok = !t.runs.empty();
        for (const auto& r : t.runs) {
            w.push_back(r.wall);
            c.push_back(r.cpu);
            s.push_back(r.rssMb);
            ok = ok && r.ok;
        }
        const double wall = Median(w);
        char ratio[32] = "";
        if (&t == &job.tools.front() && best > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", wall / best);
        std::printf("%-22s %-42s %8.2f %8.2f %8.1f %7s%s\n",
                    &t == &job.tools.front() ? job.name.c_str() : "", t.name.c_str(), wall,
                    Median(c), *std::max_element(s.begin(), s.end()), ratio, ok ? "" : "  FAILED");
    }
}

double LoadNow() {
    return std::atof(bench::LoadAvg1().c_str());
}

struct Summary {
    double wall = 0, cpu = 0, rss = 0;
};

Summary Summarise(const Tool& t) {
    std::vector<double> w, c;
    Summary s;
    for (const auto& r : t.runs) {
        w.push_back(r.wall);
        c.push_back(r.cpu);
        s.rss = std::max(s.rss, r.rssMb);
    }
    s.wall = Median(w);
    s.cpu = Median(c);
    return s;
}

// One row per job in the form of the figures table kept with the issue:
// medians of the rounds, the best peer by time, and the load range.
void PrintMarkdownRow(const Job& job) {
    const Summary me = Summarise(job.tools.front());
    size_t best = 0;
    Summary peer;
    for (size_t i = 1; i < job.tools.size(); ++i) {
        const Summary s = Summarise(job.tools[i]);
        if (s.wall > 0 && (best == 0 || s.wall < peer.wall)) best = i, peer = s;
    }
    bool ok = true;
    for (const Tool& t : job.tools)
        for (const auto& r : t.runs) ok = ok && r.ok;
    char mine[160], theirs[200], ratio[96] = "", load[48] = "";
    std::snprintf(mine, sizeof mine, "%.2f s, %.2f s CPU, %.1f MB RSS", me.wall, me.cpu, me.rss);
    if (job.name.rfind("sync ", 0) == 0 && job.name.find("-small") != std::string::npos)
        std::snprintf(mine + std::strlen(mine), sizeof mine - std::strlen(mine),
                      " (%.3f ms, %.3f ms CPU per file)", me.wall * 1e3 / double(job.files),
                      me.cpu * 1e3 / double(job.files));
    if (best == 0) {
        std::snprintf(theirs, sizeof theirs, "-");
    } else {
        std::snprintf(theirs, sizeof theirs, "`%s` %.2f s, %.2f s CPU, %.1f MB RSS",
                      job.tools[best].name.c_str(), peer.wall, peer.cpu, peer.rss);
        if (job.name.rfind("sync ", 0) == 0)
            std::snprintf(ratio, sizeof ratio, "%.2f (CPU %.2fx)", me.wall / peer.wall,
                          peer.cpu > 0 ? me.cpu / peer.cpu : 0.0);
        else
            std::snprintf(ratio, sizeof ratio, "%.2f (%.2fx its speed)", me.wall / peer.wall,
                          me.wall > 0 ? peer.wall / me.wall : 0.0);
    }
    if (!job.loads.empty()) {
        const auto [lo, hi] = std::minmax_element(job.loads.begin(), job.loads.end());
        std::snprintf(load, sizeof load, "%.1f-%.1f", *lo, *hi);
    }
    std::printf("| %s | %s | %s | %s | %s |%s\n", job.name.c_str(), mine, theirs, ratio, load,
                ok ? "" : " FAILED");
}

struct DataSet {
    std::string name, channel;
    FastManifest manifest;
    uint64_t plain = 0, packed = 0;
};

// The blobs of a set, once each: URL path below the base and hash.
struct Blob {
    std::string rel, hash;
    bool xz = false;
};

std::vector<Blob> Blobs(const FastManifest& m) {
    std::vector<Blob> out;
    std::set<std::string> seen;
    for (const auto& f : m.files)
        if (seen.insert(f.hash).second)
            out.push_back(
                {"/blobs/" + f.hash.substr(0, 2) + "/" + f.hash + (f.packedSize ? ".xz" : ""),
                 f.hash, f.packedSize != 0});
    return out;
}

// Peer lists of a set: curl config, aria2 input and the sha256sum list.
void WritePeerLists(const std::string& dir, const std::string& base, const std::vector<Blob>& blobs,
                    const std::string& outDir) {
    std::string curl, aria, sums;
    for (const Blob& b : blobs) {
        const std::string name = b.hash + (b.xz ? ".xz" : "");
        curl += "url = \"" + base + b.rel + "\"\noutput = \"" + outDir + "/" + name + "\"\n";
        aria += base + b.rel + "\n  out=" + name + "\n";
        sums += b.hash + "  " + outDir + "/" + b.hash + "\n";
    }
    test::WriteFile(Widen(dir + "/curl.cfg"), curl);
    test::WriteFile(Widen(dir + "/aria2.txt"), aria);
    test::WriteFile(Widen(dir + "/sha256.txt"), sums);
}

// xz -d on both cores, then every file checked.
std::string DecodeAndCheck(const std::string& dir, const std::string& outDir) {
    return "find " + outDir + " -name '*.xz' -print0 | xargs -0 -r -P 2 -n 32 xz -d && " +
           "sha256sum -c --quiet --strict " + dir + "/sha256.txt";
}

void SyncJob(const DataSet& set, const std::string& work, const std::string& base,
             const std::string& bundle, int rounds) {
    const std::string dir = work + "/" + set.name, out = dir + "/peer", copy = dir + "/copy";
    EnsureDir(Widen(dir));
    WritePeerLists(dir, base, Blobs(set.manifest), out);
    const std::string curl =
        "mkdir -p " + out + " && curl -s -f --no-progress-meter --parallel --parallel-max 4 " +
        "--cacert " + bundle + " -K " + dir + "/curl.cfg && " + DecodeAndCheck(dir, out);
    const std::string aria = "mkdir -p " + out + " && aria2c -q -x4 -j4 --file-allocation=none " +
                             "--allow-overwrite=true --auto-file-renaming=false " +
                             "--ca-certificate=" + bundle + " -d " + out + " -i " + dir +
                             "/aria2.txt && " + DecodeAndCheck(dir, out);
    Job job{"sync " + set.name,
            {{"launcher", {}},
             {"curl --parallel 4 + xz -d x2 + sha256sum", {}},
             {"aria2c -x4 -j4 + xz -d x2 + sha256sum", {}}},
            set.manifest.files.size(),
            {}};
    for (int r = 0; r < rounds; ++r) {
        job.loads.push_back(LoadNow());
        std::printf("  %s round %d, load %s\n", job.name.c_str(), r + 1, LoadAvg().c_str());
        std::fflush(stdout);
        for (int k = 0; k < 3; ++k) {
            const int tool = (r + k) % 3;
            RunResult res;
            if (tool == 0) {
                // The copy of the last launcher run stays for the checks.
                RemoveTree(Widen(copy));
                res = Run({g_self, "--child-sync", copy, base, set.channel});
            } else {
                RemoveTree(Widen(out));
                res = Sh(tool == 1 ? curl : aria);
            }
            job.tools[size_t(tool)].runs.push_back(res);
        }
    }
    RemoveTree(Widen(out));
    g_jobs.push_back(job);
}

void CheckJobs(const DataSet& set, const std::string& work, const std::string& tree,
               const std::string& base, int rounds) {
    const std::string copy = work + "/" + set.name + "/copy";
    // openssl gets the manifest's files as a list made beforehand, as the
    // launcher gets them from its manifest: neither pays for a walk.
    const std::string list = work + "/" + set.name + "/files.lst";
    {
        std::string text;
        for (const auto& f : set.manifest.files) text += copy + "/" + f.path + '\0';
        test::WriteFile(Widen(list), text);
    }
    const std::string files = "xargs -0 -a " + list;
    Sh(files + " cat > /dev/null");  // page cache warm for everyone
    const size_t n = set.manifest.files.size();
    Job full{
        "check " + set.name, {{"launcher, no index", {}}, {"openssl dgst -sha256", {}}}, n, {}};
    Job warm{"warm " + set.name, {{"launcher, index hit", {}}, {"find -printf", {}}}, n, {}};
    for (int r = 0; r < rounds; ++r) {
        full.loads.push_back(LoadNow());
        warm.loads.push_back(full.loads.back());
        std::printf("  checks %s round %d, load %s\n", set.name.c_str(), r + 1, LoadAvg().c_str());
        std::fflush(stdout);
        for (int k = 0; k < 2; ++k) {
            if ((r + k) % 2 == 0) {
                full.tools[0].runs.push_back(
                    Run({g_self, "--child-check", copy, tree, set.channel, base, "full"}));
                warm.tools[0].runs.push_back(
                    Run({g_self, "--child-check", copy, tree, set.channel, base, "warm"}));
            } else {
                full.tools[1].runs.push_back(Sh(files + " openssl dgst -sha256 > /dev/null"));
                warm.tools[1].runs.push_back(
                    Sh("find " + copy + " -type f -printf '%s %T@\\n' > /dev/null"));
            }
        }
    }
    g_jobs.push_back(full);
    g_jobs.push_back(warm);
}

std::vector<int> ParseList(const std::string& s) {
    std::vector<int> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t c = s.find(',', pos);
        if (c == std::string::npos) c = s.size();
        int v = std::atoi(s.substr(pos, c - pos).c_str());
        if (v > 0) out.push_back(v);
        pos = c + 1;
    }
    return out;
}

void PrintTables() {
    std::printf("\n%-22s %-42s %8s %8s %8s %7s\n", "job", "tool", "time s", "cpu s", "rss MB",
                "ratio");
    for (const Job& j : g_jobs) PrintJob(j);
    std::printf("ratio: the launcher's median time over the best peer's (below 1 is faster)\n");
    std::printf("\n| job | launcher | best peer | ratio | load |\n|---|---|---|---|---|\n");
    for (const Job& j : g_jobs) PrintMarkdownRow(j);
}

int Main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--child-sync")
        return ChildSync(argv[2], argv[3], argv[4]);
    if (argc == 7 && std::string(argv[1]) == "--child-check")
        return ChildCheck(argv[2], argv[3], argv[4], argv[5], std::string(argv[6]) == "full");

    std::string work = "/tmp/dkl-sync-bench";
    std::vector<int> small = {1000, 10000, 50000};
    int largeMib = 1024, largeFiles = 40, rounds = 3;
    bool checksOnly = false, keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--work")
            work = v, ++i;
        else if (a == "--small")
            small = ParseList(v), ++i;
        else if (a == "--large-mib")
            largeMib = std::atoi(v), ++i;
        else if (a == "--large-files")
            largeFiles = std::max(1, std::atoi(v)), ++i;
        else if (a == "--rounds")
            rounds = std::max(1, std::atoi(v)), ++i;
        else if (a == "--quick")
            small = {1000}, largeMib = 64, rounds = 1;
        else if (a == "--checks-only")
            checksOnly = true;
        else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr,
                         "usage: sync_bench [--work DIR] [--small N,N,...|none] [--large-mib M] "
                         "[--large-files N] [--rounds R] [--quick] [--checks-only] [--keep]\n");
            return 2;
        }
    }
    const std::wstring w = Widen(work), tree = JoinPath(w, L"tree");
    if (!keep) RemoveTree(w);
    EnsureDir(w);
    g_stats = work + "/time.txt";
    {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        g_self.assign(self, size_t(n));
    }

    std::vector<DataSet> sets;
    auto make = [&](const std::string& name, int files, uint64_t bytes, uint64_t seed) {
        DataSet s;
        s.name = name;
        s.channel = "bench-" + name;
        const std::wstring src = JoinPath(w, Widen("src-" + name));
        const std::wstring ready = JoinPath(w, Widen(name + "/ready"));
        uint64_t readySize = 0, readyTime = 0;
        if (keep && checksOnly && FileSizeMtime(ready, readySize, readyTime) &&
            LoadManifest(tree, s.channel, s.manifest)) {
            std::printf("%s: %zu files taken up from %s\n", name.c_str(), s.manifest.files.size(),
                        work.c_str());
            sets.push_back(std::move(s));
            return true;
        }
        RemoveTree(JoinPath(w, Widen(name)));
        RemoveTree(src);
        double t = Now();
        Generate(src, files, bytes, seed);
        std::printf("%s: generated %d files, %.0f MiB in %.1f s", name.c_str(), files,
                    double(bytes) / 1048576.0, Now() - t);
        t = Now();
        if (!test::PublishTree(src, tree, s.channel, 1, "--xz-level 1 --jobs 2")) return false;
        if (checksOnly) {
            // The generated files are what a sync would write: they are the copy.
            EnsureDir(JoinPath(w, Widen(name)));
            if (!RenameReplace(src, JoinPath(w, Widen(name + "/copy")))) return false;
            test::WriteFile(ready, "");
        }
        RemoveTree(src);
        if (!LoadManifest(tree, s.channel, s.manifest)) return false;
        for (const auto& f : s.manifest.files) {
            s.plain += f.size;
            s.packed += f.packedSize ? f.packedSize : f.size;
        }
        std::printf(", published in %.1f s; blobs %.1f MiB\n", Now() - t,
                    double(s.packed) / 1048576.0);
        std::fflush(stdout);
        sets.push_back(std::move(s));
        return true;
    };
    for (int n : small)
        if (!make((n % 1000 ? std::to_string(n) : std::to_string(n / 1000) + "k") + "-small", n,
                  uint64_t(n) * 8192, uint64_t(n)))
            return 1;
    if (largeMib > 0 &&
        !make(std::to_string(largeMib) + "MiB-large", largeFiles, uint64_t(largeMib) << 20, 7))
        return 1;

    if (checksOnly) {
        std::printf("checks only; %d round(s), %ld cores\n", rounds, sysconf(_SC_NPROCESSORS_ONLN));
        for (const DataSet& s : sets)
            CheckJobs(s, work, Narrow(tree), "https://localhost:9", rounds);
        PrintTables();
        if (!keep) RemoveTree(w);
        return 0;
    }
    test::NginxTree server(tree);
    if (!server.ok()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    // A trust store of the size a player's machine has.
    std::string system, ca;
    ReadFileAll(L"/etc/ssl/certs/ca-certificates.crt", system, 64u << 20);
    ReadFileAll(Widen(server.caFile()), ca);
    const std::string bundle = work + "/bundle.pem";
    test::WriteFile(Widen(bundle), system + ca);
    size_t certs = 0;
    for (size_t p = 0; (p = (system + ca).find("BEGIN CERTIFICATE", p)) != std::string::npos; ++p)
        ++certs;
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    std::printf("nginx at %s; CA bundle of %zu certificates; %d round(s), %ld cores\n",
                server.base().c_str(), certs, rounds, sysconf(_SC_NPROCESSORS_ONLN));

    for (const DataSet& s : sets) {
        SyncJob(s, work, server.base(), bundle, rounds);
        CheckJobs(s, work, Narrow(tree), server.base(), rounds);
        if (!keep) RemoveTree(Widen(work + "/" + s.name));
    }
    PrintTables();
    if (!keep) RemoveTree(w);
    return 0;
}

}  // namespace
}  // namespace dkl

int main(int argc, char** argv) {
    return dkl::Main(argc, argv);
}
