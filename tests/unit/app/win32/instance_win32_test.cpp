// The single-instance claim on Windows: the named mutex refuses a second
// claim until released; without a launcher window there is nothing to reach.
#include <windows.h>

#include <gtest/gtest.h>

#include "app/instance.h"

namespace dkl {
namespace {

TEST(InstanceWin32, ASecondClaimIsRefusedUntilTheFirstIsReleased) {
    ASSERT_TRUE(InstanceClaim());
    // Any other opener of the name, in this process or another, sees it taken.
    EXPECT_FALSE(InstanceClaim());
    EXPECT_FALSE(InstanceClaim());
    EXPECT_FALSE(InstanceTakeShowRequest());
    InstanceRelease();
    EXPECT_TRUE(InstanceClaim());
    InstanceRelease();
    InstanceRelease();  // twice is harmless
    EXPECT_FALSE(InstanceSignalOther());
}

}  // namespace
}  // namespace dkl
