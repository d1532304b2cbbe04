#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "util/background.h"

namespace dkl {
namespace {

using std::chrono::milliseconds;

TEST(Background, GroupsCountTheirThreadsAndWaitWithABound) {
    BackgroundGroup a, b;
    std::promise<void> releaseA, releaseB;
    std::shared_future<void> goA = releaseA.get_future().share(),
                             goB = releaseB.get_future().share();
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i)
        a.Start([goA, &done] {
            goA.wait();
            ++done;
        });
    b.Start([goB, &done] {
        goB.wait();
        ++done;
    });
    StartDetached([goB, &done] {
        goB.wait();
        ++done;
    });
    EXPECT_EQ(a.Running(), 3);
    EXPECT_EQ(b.Running(), 1);
    EXPECT_GE(DetachedRunning(), 5);

    // Blocked threads: the bounded waits give up and say so.
    EXPECT_FALSE(a.Wait(milliseconds(20)));
    EXPECT_FALSE(WaitAllDetached(milliseconds(20)));

    // One group ends while the other still runs.
    releaseA.set_value();
    EXPECT_TRUE(a.Wait());
    EXPECT_EQ(a.Running(), 0);
    EXPECT_EQ(done, 3);
    EXPECT_EQ(b.Running(), 1);
    EXPECT_FALSE(WaitAllDetached(milliseconds(20)));

    // The process-wide wait covers grouped and ungrouped threads.
    releaseB.set_value();
    EXPECT_TRUE(WaitAllDetached(std::chrono::minutes(5)));
    EXPECT_EQ(done, 5);
    EXPECT_EQ(DetachedRunning(), 0);
    EXPECT_EQ(b.Running(), 0);
}

}  // namespace
}  // namespace dkl
