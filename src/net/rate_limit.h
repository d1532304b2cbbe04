// Download bandwidth limit of the whole process: one token bucket shared by
// every HTTPS body read (the sync's download workers and everything else),
// set from the launcher settings.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace dkl {

// The bucket's arithmetic, free of threads and clocks: times are
// nanoseconds from any fixed origin. A read may take the bucket into debt
// (reads come in chunks the network has already delivered); the next one
// waits until the debt is paid. Unused allowance builds up to a small
// burst only.
class TokenBucket {
  public:
    // 0: no limit.
    void SetRate(uint64_t bytesPerSecond, int64_t nowNs);
    uint64_t Rate() const { return rate_; }
    // Takes n bytes and returns 0 when the bucket is not in debt; otherwise
    // takes nothing and returns the nanoseconds until it will not be.
    int64_t Take(uint64_t n, int64_t nowNs);

  private:
    void Refill(int64_t nowNs);
    double Cap() const;

    uint64_t rate_ = 0;
    double tokens_ = 0;  // bytes; negative while in debt
    int64_t last_ = 0;
};

class RateLimiter {
  public:
    // 0 turns the limit off. Waiting readers re-evaluate at once.
    void SetLimit(uint64_t bytesPerSecond);
    uint64_t Limit() const { return rate_.load(std::memory_order_relaxed); }
    // Blocks until n bytes may pass; returns at once without a limit.
    void Acquire(size_t n);
    // Readers blocked in Acquire right now, and the bytes let through while
    // a limit was on (tests).
    int WaitingForTest() const;
    uint64_t PassedForTest() const;

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    TokenBucket bucket_;
    std::atomic<uint64_t> rate_{0};
    int waiting_ = 0;
    uint64_t passed_ = 0;
};

// The process-wide limiter.
RateLimiter& DownloadLimiter();
// Sets it from the preference: KiB per second, 0 or less for no limit.
void SetDownloadLimitKb(int kb);
// The HTTPS client's hook: n body bytes were just read.
void ThrottleDownload(size_t n);

}  // namespace dkl
