/*
 * Millisecond ticks come from the steady clock, or from a function set by tests. The atomic flag
 * lets the clock path skip the mutex while no function is set.
 */
#include "util/tick.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace dkl {
namespace {
std::atomic<bool> g_fakeTick{false};
std::mutex g_tickMu;
std::function<uint32_t()> g_tickSource;
}  // namespace

uint32_t TickCount() {
    if (g_fakeTick.load(std::memory_order_acquire)) {
        std::lock_guard lk(g_tickMu);
        if (g_tickSource) return g_tickSource();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    // Truncating to 32 bits makes the tick wrap about every 49.7 days.
    return static_cast<uint32_t>(ms);
}

void SetTickSourceForTest(std::function<uint32_t()> source) {
    std::lock_guard lk(g_tickMu);
    g_tickSource = std::move(source);
    g_fakeTick.store(static_cast<bool>(g_tickSource), std::memory_order_release);
}

}  // namespace dkl
