// Publisher benchmark: dkl-publish over synthetic folders against the
// standard tool at the same xz level on the same data, `tar -cf - DIR |
// xz -T2 -<level> > file`, run in turn (A B A B ...) with the load average
// of each round. Sets: 1k, 10k and 50k files of 8 KiB (cost per file should
// stay flat) and 1 GiB of large files. Data: 4 KiB pieces, half random and
// half text-like, so xz roughly halves it.
// Usage: publish_bench [work-dir] [level] [rounds] [sets, e.g. 1k,10k,50k,1g]
// DKL_BENCH_PUBLISH=<path> times another dkl-publish build (an older one).
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;
using dkl::bench::ChildrenCpu;
using dkl::bench::Now;

struct Run {
    double wall = 0, cpu = 0;
    long maxRssKiB = 0;
    bool ok = false;
};

// Runs argv to the end; CPU counts the whole process tree.
// Its standard output is dropped.
Run Exec(std::vector<std::string> args) {
    Run r;
    double cpu0 = ChildrenCpu(), t0 = Now();
    const pid_t pid = dkl::bench::Spawn(std::move(args), true);
    if (pid < 0) return r;
    rusage ru{};
    const int st = dkl::bench::WaitChild(pid, &ru);
    r.wall = Now() - t0;
    r.cpu = ChildrenCpu() - cpu0;
    r.maxRssKiB = ru.ru_maxrss;
    r.ok = dkl::bench::ExitedZero(st);
    return r;
}

void WriteData(const fs::path& path, uint64_t size, std::mt19937_64& rng, int salt) {
    fs::create_directories(path.parent_path());
    const std::string data = dkl::bench::MixedData(size, rng, salt);
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
}

struct Set {
    std::string name;
    int files;
    uint64_t fileSize;
};

void Generate(const fs::path& root, const Set& s) {
    if (fs::exists(root / ".complete")) return;
    fs::remove_all(root);
    std::mt19937_64 rng(42);
    for (int i = 0; i < s.files; ++i)
        WriteData(root / ("Game/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".dat"),
                  s.fileSize, rng, i);
    std::ofstream(root / ".complete");
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = argc > 1 ? argv[1] : "/tmp/dkl-publish-bench";
    std::string level = argc > 2 ? argv[2] : "6";
    int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    std::string which = argc > 4 ? argv[4] : "1k,10k,50k,1g";
    std::vector<Set> sets = {
        {"1k", 1000, 8192}, {"10k", 10000, 8192}, {"50k", 50000, 8192}, {"1g", 8, 128ull << 20}};
    const char* other = std::getenv("DKL_BENCH_PUBLISH");
    const std::string publish = other && *other ? other : DKL_PUBLISH_EXE;
    const std::string key = std::string(DKL_SOURCE_DIR) + "/tests/fakes/keys/game.key";

    std::printf("%s\n", publish.c_str());
    std::printf(
        "level %s, %d round(s); figures: wall s, CPU s, peak RSS MiB; ratio = xz time / "
        "publish time (throughput of publish relative to xz -T2)\n",
        level.c_str(), rounds);
    std::printf("%-5s %5s %7s | %8s %8s %6s %9s | %8s %8s | %6s\n", "set", "round", "load1",
                "pub s", "pub cpu", "rss", "us/file", "xz s", "xz cpu", "ratio");
    for (const Set& s : sets) {
        if (("," + which + ",").find("," + s.name + ",") == std::string::npos) continue;
        fs::path src = work / ("src-" + s.name);
        Generate(src, s);
        fs::remove(src / ".complete");  // not part of the data
        for (int r = 0; r < rounds; ++r) {
            std::string load = dkl::bench::LoadAvg1();
            fs::path out = work / "out";
            fs::remove_all(out);
            Run a =
                Exec({publish, "publish", "--key", key, "--out", out.string(), "--channel", "bench",
                      "--version", "1", "--xz-level", level, "--jobs", "2", src.string()});
            fs::remove_all(out);
            fs::path tarXz = work / "peer.tar.xz";
            Run b = Exec({"/bin/sh", "-c",
                          "tar -cf - -C '" + src.string() + "' . | xz -T2 -" + level + " > '" +
                              tarXz.string() + "'"});
            fs::remove(tarXz);
            std::printf("%-5s %5d %7s | %8.2f %8.2f %6.1f %9.1f | %8.2f %8.2f | %6.2f%s\n",
                        s.name.c_str(), r + 1, load.c_str(), a.wall, a.cpu, a.maxRssKiB / 1024.0,
                        a.wall / s.files * 1e6, b.wall, b.cpu, b.wall / a.wall,
                        a.ok && b.ok ? "" : "  (a run failed)");
            std::fflush(stdout);
        }
        std::ofstream(src / ".complete");
    }
    return 0;
}
