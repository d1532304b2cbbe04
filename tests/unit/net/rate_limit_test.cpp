#include "net/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/test_support.h"

namespace dkl {
namespace {

constexpr int64_t kMs = 1000000;  // nanoseconds

// A reader that asks for chunk bytes at every 1 ms tick of a fake clock
// from `from` to `to`, taking them whenever the bucket lets it.
uint64_t Granted(TokenBucket& b, int64_t from, int64_t to, uint64_t chunk) {
    uint64_t got = 0;
    for (int64_t t = from; t < to; t += kMs)
        if (b.Take(chunk, t) == 0) got += chunk;
    return got;
}

TEST(TokenBucket, GrantsTheRateOverTime) {
    struct Case {
        uint64_t rate;
        uint64_t chunk;
    } cases[] = {
        {100 * 1024, 1024},       // chunks far below the rate
        {100 * 1024, 64 * 1024},  // chunks of most of a second's allowance
        {1024 * 1024, 16 * 1024},
        {10 * 1024 * 1024, 256 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        TokenBucket b;
        b.SetRate(c.rate, 0);
        const uint64_t got = Granted(b, 0, 10000 * kMs, c.chunk);
        // Ten seconds' worth, give or take the burst and one chunk in flight.
        const double want = 10.0 * double(c.rate);
        const double slack = std::max(16.0 * 1024, double(c.rate) / 8) + double(c.chunk);
        EXPECT_GE(double(got), want - slack);
        EXPECT_LE(double(got), want + slack);
    }
}

TEST(TokenBucket, IdleTimeBuysOnlyASmallBurstAndDebtIsWaitedOut) {
    TokenBucket b;
    b.SetRate(1024 * 1024, 0);
    // A minute of silence, then a flood: no more than the burst passes at once.
    const int64_t t = 60000 * kMs;
    uint64_t burst = 0;
    while (b.Take(16 * 1024, t) == 0) burst += 16 * 1024;
    EXPECT_LE(burst, 1024 * 1024 / 8 + 16 * 1024);
    // The debt tells how long to wait; it is paid exactly then.
    const int64_t wait = b.Take(16 * 1024, t);
    EXPECT_GT(wait, 0);
    EXPECT_GT(b.Take(16 * 1024, t + wait - kMs), 0);
    EXPECT_EQ(b.Take(16 * 1024, t + wait), 0);
}

TEST(TokenBucket, OffAndRateChanges) {
    TokenBucket b;
    EXPECT_EQ(Granted(b, 0, 1000 * kMs, 1 << 20), 1000ull << 20);  // no limit: everything
    b.SetRate(100 * 1024, 1000 * kMs);
    const uint64_t slow = Granted(b, 1000 * kMs, 6000 * kMs, 4096);
    // Raised mid-way: the next five seconds grant the new rate.
    b.SetRate(400 * 1024, 6000 * kMs);
    const uint64_t fast = Granted(b, 6000 * kMs, 11000 * kMs, 4096);
    EXPECT_NEAR(double(slow), 500.0 * 1024, 20.0 * 1024);
    EXPECT_NEAR(double(fast), 2000.0 * 1024, 60.0 * 1024);
    // Off, then on again: old debt is forgotten.
    b.Take(10 << 20, 11000 * kMs);
    b.SetRate(0, 11000 * kMs);
    b.SetRate(100 * 1024, 11000 * kMs);
    EXPECT_EQ(b.Take(1024, 11000 * kMs), 0);
}

// A reader deep in debt (hours at 1 byte per second) wakes at once when the
// limit is raised or turned off.
TEST(RateLimiter, BlockedReaderWakesWhenTheLimitChanges) {
    for (uint64_t next : {uint64_t(0), uint64_t(100) << 20}) {
        SCOPED_TRACE(next);
        RateLimiter limiter;
        limiter.SetLimit(1);
        limiter.Acquire(100000);  // passes, and leaves the bucket in debt
        auto reader = std::async(std::launch::async, [&] { limiter.Acquire(1000); });
        // Wait for the reader to be parked (a generous bound, no timing).
        for (int i = 0; i < 60000 && limiter.WaitingForTest() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(limiter.WaitingForTest(), 1);
        EXPECT_NE(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
        limiter.SetLimit(next);
        EXPECT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(limiter.Limit(), next);
    }
}

}  // namespace
}  // namespace dkl
