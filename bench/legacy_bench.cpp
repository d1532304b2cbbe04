// Legacy transfer benchmark: an empty copy filled over loopback UDP from the
// fake legacy file server (a separate process), default 200 MiB in 50
// files; wall time, the launcher side's CPU time and the server's, against
// `cp -r` of the same folder as the disk baseline. A second run over the
// filled copy times the check (hash cache hits, nothing sent).
// Usage: legacy_bench [work-dir] [total-MiB] [files]
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "support/test_support.h"
#include "update/legacy.h"
#include "update/raknet_socket.h"
#include "util/files.h"

namespace dkl {
namespace {

using bench::CpuSelf;
using bench::Now;
using bench::Spawn;

// Ends the child; its CPU seconds.
double Reap(pid_t pid, bool kill) {
    if (kill) ::kill(pid, SIGTERM);
    rusage ru{};
    bench::WaitChild(pid, &ru);
    return bench::CpuSeconds(ru);
}

}  // namespace
}  // namespace dkl

int main(int argc, char** argv) {
    using namespace dkl;
    std::string work = argc > 1 ? argv[1] : "/tmp/dkl-legacy-bench";
    uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
    int files = argc > 3 ? std::atoi(argv[3]) : 50;
    std::wstring root = Widen(work);
    RemoveTree(root);
    std::wstring served = JoinPath(root, L"served"), copy = JoinPath(root, L"copy");
    std::mt19937_64 rng(7);
    uint64_t per = (mib << 20) / files;
    for (int i = 0; i < files; ++i) {
        std::string data(per, '\0');
        for (size_t j = 0; j + 8 <= data.size(); j += 8) {
            uint64_t v = rng();
            std::memcpy(&data[j], &v, 8);
        }
        test::WriteFile(JoinPath(served, Widen("Game/d" + std::to_string(i % 5) + "/f" +
                                               std::to_string(i) + ".pak")),
                        data);
    }
    std::printf("legacy_bench: %d files, %llu MiB\n", files, static_cast<unsigned long long>(mib));

    double t0 = Now();
    pid_t cp = Spawn({"/bin/cp", "-r", Narrow(served), Narrow(JoinPath(root, L"cp-copy"))});
    double cpCpu = Reap(cp, false);
    std::printf("cp -r baseline:        %.2f s wall, %.2f s CPU\n", Now() - t0, cpCpu);

    rak::UdpSocket probe;
    std::string err;
    probe.Open(0, true, err);
    uint16_t port = probe.LocalPort();
    probe.Close();
    pid_t server = Spawn({DKL_BINARY_DIR "/tests/fakes/dkl_fake_legacy_server", Narrow(served),
                          std::to_string(port)});
    std::atomic<bool> cancel{false};
    std::string error;
    UpProgress last;
    double cpu0 = CpuSelf();
    t0 = Now();
    bool ok = DdtUpdate(
        copy, "127.0.0.1", port, [&last](const UpProgress& p) { last = p; }, cancel, error);
    double wall = Now() - t0, cpu = CpuSelf() - cpu0;
    std::printf("legacy transfer:       %.2f s wall, %.2f s CPU (launcher side), %.1f MiB/s — %s\n",
                wall, cpu, mib / wall, ok ? last.text.c_str() : error.c_str());

    cpu0 = CpuSelf();
    t0 = Now();
    ok = DdtUpdate(
        copy, "127.0.0.1", port, [&last](const UpProgress& p) { last = p; }, cancel, error);
    std::printf("check of a current copy: %.2f s wall, %.2f s CPU — %s\n", Now() - t0,
                CpuSelf() - cpu0, ok ? last.text.c_str() : error.c_str());
    double serverCpu = Reap(server, true);
    std::printf("server process:        %.2f s CPU over both runs\n", serverCpu);
    RemoveTree(root);
    return ok ? 0 : 1;
}
