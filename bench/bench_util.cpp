/*
 * Measurement helpers the benchmark programs share: steady-clock seconds, CPU seconds from
 * getrusage for this process or for its waited-for children, and the load average from
 * /proc/loadavg. Spawn starts a program by path with posix_spawn and returns its pid. WaitChild
 * reaps that pid, optionally filling its resource usage, and ExitedZero reads the status it
 * returns. MixedData builds content from nothing but the caller's generator and salt, so the same
 * seed gives the same bytes.
 */
#include "bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace dkl::bench {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double CpuSeconds(const rusage& ru) {
    // Seconds and microseconds are summed separately. For example, user 1 s + 500000 µs and system
    // 0 s + 700000 µs give 1 + 0 + 1.2 = 2.2.
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double CpuSelf() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return CpuSeconds(ru);
}

double ChildrenCpu() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return CpuSeconds(ru);
}

namespace {

void ReadLoad(double& a, double& b, double& c) {
    a = b = c = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &a, &b, &c) != 3) a = b = c = 0;
        std::fclose(f);
    }
}

}  // namespace

std::string LoadAvg() {
    double a, b, c;
    ReadLoad(a, b, c);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
    return buf;
}

std::string LoadAvg1() {
    double a, b, c;
    ReadLoad(a, b, c);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", a);
    return buf;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

pid_t Spawn(std::vector<std::string> args, bool quiet) {
    std::vector<char*> argv;
    // The pointers point into args, which this function owns by value, so they stay valid through
    // posix_spawn. The trailing null ends argv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int WaitChild(pid_t pid, rusage* ru) {
    int st = 0;
    rusage own{};
    // Retries only when a signal interrupts the wait. Any other error returns -1, which ExitedZero
    // treats as failure.
    while (wait4(pid, &st, 0, ru ? ru : &own) < 0)
        if (errno != EINTR) return -1;
    return st;
}

bool ExitedZero(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string MixedData(uint64_t size, std::mt19937_64& rng, int salt) {
    std::string data, block(4096, '\0');
    data.reserve(size);
    while (data.size() < size) {
        if (rng() % 2) {
            for (size_t k = 0; k < block.size(); k += 8) {
                uint64_t v = rng();
                std::memcpy(&block[k], &v, 8);
            }
        } else {
            std::snprintf(block.data(), block.size(), "record %d ", salt);
            for (size_t k = 16; k < block.size(); ++k)
                block[k] = static_cast<char>('a' + (k * 7 + size_t(salt)) % 26);
        }
        // The last block is cut to what remains: a size of 10000 takes 4096, 4096, then 1808
        // bytes.
        data.append(block, 0, std::min<size_t>(block.size(), size - data.size()));
    }
    return data;
}

}  // namespace dkl::bench
