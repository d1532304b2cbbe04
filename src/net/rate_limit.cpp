/*
 * Implements a download bandwidth limit as a token bucket. TokenBucket does the arithmetic: it
 * refills by elapsed time times the rate, caps the savings at a small burst, and lets a read push
 * it into debt. RateLimiter wraps one bucket in a mutex and condition variable, so readers block
 * in Acquire until the debt is paid, and SetLimit wakes them to re-evaluate. The atomic copy of
 * the rate lets Acquire skip the lock when no limit is set.
 */
#include "net/rate_limit.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace dkl {
namespace {

constexpr double kNs = 1e9;
// Unused allowance kept: an eighth of a second, at least one TLS record.
constexpr double kBurstSeconds = 0.125;
constexpr double kMinBurst = 16 * 1024;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

double TokenBucket::Cap() const {
    // Example: at 1048576 B/s the cap is 131072 bytes; at 65536 B/s, 8192 is below the floor, so
    // the cap is 16384.
    return std::max(kMinBurst, double(rate_) * kBurstSeconds);
}

void TokenBucket::Refill(int64_t nowNs) {
    if (nowNs > last_) {
        // Example: at 1048576 B/s, 10 ms adds 10485.76 bytes. A time at or before last_ adds
        // nothing and keeps last_.
        tokens_ = std::min(Cap(), tokens_ + double(nowNs - last_) * double(rate_) / kNs);
        last_ = nowNs;
    }
}

void TokenBucket::SetRate(uint64_t bytesPerSecond, int64_t nowNs) {
    if (rate_ == 0 || bytesPerSecond == 0) {
        // Switching the limit on (or off) starts afresh: no debt, no savings.
        tokens_ = 0;
        last_ = nowNs;
    } else {
        Refill(nowNs);
    }
    rate_ = bytesPerSecond;
    // Lowering the rate also trims any savings to the new, smaller cap.
    tokens_ = std::min(tokens_, Cap());
}

int64_t TokenBucket::Take(uint64_t n, int64_t nowNs) {
    if (rate_ == 0) return 0;
    Refill(nowNs);
    // Only the sign matters: a bucket at exactly 0 still lets any n through, and the next caller
    // pays the debt.
    if (tokens_ >= 0) {
        tokens_ -= double(n);
        return 0;
    }
    // Example: tokens -2048 at 1024 B/s gives 2e9 ns. The floor of 1 keeps a tiny debt from
    // reading as 0, which would mean passed.
    return std::max<int64_t>(1, int64_t(std::ceil(-tokens_ * kNs / double(rate_))));
}

void RateLimiter::SetLimit(uint64_t bytesPerSecond) {
    {
        std::lock_guard lk(mu_);
        // An unchanged rate keeps the current savings or debt.
        if (bucket_.Rate() == bytesPerSecond) return;
        bucket_.SetRate(bytesPerSecond, NowNs());
        rate_.store(bytesPerSecond, std::memory_order_relaxed);
    }
    cv_.notify_all();
}

void RateLimiter::Acquire(size_t n) {
    if (rate_.load(std::memory_order_relaxed) == 0) return;
    std::unique_lock lk(mu_);
    for (;;) {
        // After each wake-up (timeout, limit change or spurious), the bucket is retried with a
        // fresh time. If the limit was turned off meanwhile, Take returns 0.
        const int64_t wait = bucket_.Take(n, NowNs());
        if (wait == 0) {
            passed_ += n;
            return;
        }
        // Sleeps until the debt is paid or the limit changes.
        ++waiting_;
        cv_.wait_for(lk, std::chrono::nanoseconds(wait));
        --waiting_;
    }
}

int RateLimiter::WaitingForTest() const {
    std::lock_guard lk(mu_);
    return waiting_;
}

uint64_t RateLimiter::PassedForTest() const {
    std::lock_guard lk(mu_);
    return passed_;
}

RateLimiter& DownloadLimiter() {
    static RateLimiter limiter;
    return limiter;
}

void SetDownloadLimitKb(int kb) {
    // Example: 512 KiB/s becomes 524288 B/s; 0 or a negative value switches the limit off.
    DownloadLimiter().SetLimit(kb > 0 ? uint64_t(kb) * 1024 : 0);
}

void ThrottleDownload(size_t n) {
    DownloadLimiter().Acquire(n);
}

}  // namespace dkl
