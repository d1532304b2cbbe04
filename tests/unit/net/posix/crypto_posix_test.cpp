/*
 * Sha256HexOfFile must return an empty string for a file it cannot open (mode 0). The test is
 * skipped for root.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/crypto.h"
#include "support/test_support.h"

namespace dkl {
namespace {

TEST(Crypto, UnreadableFileHasNoDigest) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    test::TempDir t;
    test::WriteFile(t / L"locked.bin", "x");
    chmod((t.narrow() + "/locked.bin").c_str(), 0);
    EXPECT_EQ(Sha256HexOfFile(t / L"locked.bin"), "");
}

}  // namespace
}  // namespace dkl
