// Helpers the benchmark programs share: clocks, CPU and load figures,
// child processes and synthetic game data.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace dkl::bench {

// Seconds on the monotonic clock.
double Now();
// User + system seconds of a resource usage record.
double CpuSeconds(const rusage& ru);
// This process's CPU seconds, and those of the children waited for.
double CpuSelf();
double ChildrenCpu();
// The load average: "1.00 0.50 0.25", or its first figure alone ("1.00").
std::string LoadAvg();
std::string LoadAvg1();
// Middle value (the upper one of an even count); 0 for none.
double Median(std::vector<double> v);

// Starts argv[0] (a path) with the environment of this process; its
// standard output goes to /dev/null when quiet. -1 when it cannot start.
pid_t Spawn(std::vector<std::string> args, bool quiet = false);
// Waits for the child; its exit status (as waitpid gives it), ru filled
// when given. -1 when the wait failed.
int WaitChild(pid_t pid, rusage* ru = nullptr);
bool ExitedZero(int status);

// size bytes in 4 KiB blocks, half random and half text-like, so that xz
// roughly halves it; salt marks the text blocks of one file.
std::string MixedData(uint64_t size, std::mt19937_64& rng, int salt);

}  // namespace dkl::bench
