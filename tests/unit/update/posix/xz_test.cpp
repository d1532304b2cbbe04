/*
 * Checks that XzDecodeFile accepts only complete xz streams that carry an integrity check. XzTool
 * produces the inputs by running the system xz tool on a temporary file. Each case is written to
 * the same blob path over a stale output file. A success must reproduce the text exactly, and any
 * failure must leave no output file, including when cancellation was already requested.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "update/xz.h"
#include "util/files.h"

extern char** environ;

namespace dkl {
namespace {

// Compresses data with the xz tool and the given options.
std::string XzTool(const test::TempDir& dir, const std::string& data,
                   std::vector<std::string> opts) {
    std::wstring in = dir / L"plain";
    test::WriteFile(in, data);
    // These xz flags compress (-z), keep the input (-k), overwrite an earlier plain.xz (-f) and
    // stay quiet (-q), so XzTool can be called repeatedly in one directory.
    std::vector<std::string> args = {"/usr/bin/xz", "-z", "-k", "-f", "-q"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(Narrow(in));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A failed spawn returns an empty string, which the ASSERT_FALSE checks below turn into a test
    // failure.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
    int st = 0;
    waitpid(pid, &st, 0);
    return test::ReadFile(dir / L"plain.xz");
}

TEST(Xz, DecodesOnlyWholeCheckedStreams) {
    test::TempDir dir;
    std::string data;
    for (int i = 0; i < 200000; ++i)
        data += std::to_string(i * 7919 % 1000);  // ~580 KB, several buffers
    std::string crc64 = XzTool(dir, data, {"--check=crc64"});
    std::string sha = XzTool(dir, data, {"--check=sha256"});
    std::string none = XzTool(dir, data, {"--check=none"});
    // Only one byte is compressed, but the stream declares a 192 MiB dictionary, so the case
    // isolates the decoder's dictionary limit.
    std::string bigDict = XzTool(dir, "x", {"--lzma2=dict=192MiB"});
    ASSERT_FALSE(crc64.empty());
    ASSERT_FALSE(none.empty());
    ASSERT_FALSE(bigDict.empty());
    std::string flipped = crc64;
    flipped[flipped.size() / 2] ^= 0x40;

    struct Case {
        const char* name;
        std::string blob;
        bool ok;
    } cases[] = {
        {"crc64", crc64, true},
        {"sha256", sha, true},
        {"no integrity check", none, false},
        {"truncated", crc64.substr(0, crc64.size() - 20), false},
        {"byte flipped", flipped, false},
        {"not xz", data.substr(0, 1000), false},
        {"empty", "", false},
        {"dictionary over 128 MiB", bigDict, false},
    };
    std::atomic<bool> cancel{false};
    for (const auto& c : cases) {
        std::wstring blob = dir / L"blob.xz", out = dir / L"out";
        test::WriteFile(blob, c.blob);
        // Writing "stale" first makes the failing cases prove that the decoder removes an output
        // file that already exists.
        test::WriteFile(out, "stale");
        EXPECT_EQ(XzDecodeFile(blob, out, cancel), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(test::ReadFile(out), data) << c.name;
        else
            EXPECT_FALSE(PathExists(out)) << c.name << ": a failed decode leaves no output";
    }
    // With cancel already set, even the valid crc64 stream must fail and leave no output.
    cancel = true;
    test::WriteFile(dir / L"blob.xz", crc64);
    EXPECT_FALSE(XzDecodeFile(dir / L"blob.xz", dir / L"out", cancel));
    EXPECT_FALSE(PathExists(dir / L"out"));
}

}  // namespace
}  // namespace dkl
