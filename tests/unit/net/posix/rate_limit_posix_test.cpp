#include <gtest/gtest.h>

#include <atomic>

#include "net/http.h"
#include "net/rate_limit.h"
#include "support/fake_https.h"
#include "support/test_support.h"

namespace dkl {
namespace {

// Off by default; once on, every body byte the HTTPS client reads goes
// through the process-wide limiter.
TEST(RateLimiter, HttpsBodiesPassThroughTheProcessWideLimiter) {
    EXPECT_EQ(DownloadLimiter().Limit(), 0u);
    const uint64_t before = DownloadLimiter().PassedForTest();
    ThrottleDownload(size_t(1) << 30);  // no limit: returns at once, not counted
    EXPECT_EQ(DownloadLimiter().PassedForTest(), before);

    test::FakeHttps fake;
    ASSERT_TRUE(fake.ok());
    fake.Route({{"method", "GET"}, {"path", "/blob"}, {"size", 3 << 20}});
    test::TempDir dir;
    std::atomic<bool> cancel{false};
    SetDownloadLimitKb(1 << 20);  // 1 GiB/s: nothing waits
    const HttpResult r = HttpDownload(fake.Url("/blob"), dir / L"blob", nullptr, cancel, 30000);
    SetDownloadLimitKb(0);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(DownloadLimiter().PassedForTest() - before, uint64_t(3) << 20);
    EXPECT_EQ(DownloadLimiter().Limit(), 0u);
}

}  // namespace
}  // namespace dkl
