// The update module's file layer on Windows: .xz blobs made here with the
// same liblzma, decoded through wide paths; copies into a new game copy.
#include <windows.h>

#include <lzma.h>

#include <atomic>

#include <gtest/gtest.h>

#include "support/busy_file.h"
#include "support/test_support.h"
#include "update/orchestrator.h"
#include "update/xz.h"
#include "update/xz_io.h"
#include "util/files.h"

namespace dkl {
namespace {

// Compresses data into one complete .xz stream in memory at preset 6 with the given integrity
// check. The buffer is first sized by lzma_stream_buffer_bound, the worst case for that input
// size, and then cut to pos, the number of bytes actually written.
std::string Compress(const std::string& data, lzma_check check) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t pos = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(6, check, nullptr,
                                      reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                      reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

TEST(Xz, DecodesToAWidePathAndRefusesBadStreams) {
    test::TempDir t;
    std::string data(3 << 20, '\0');
    // Fills 3 MiB by mixing each index with its high bits, so the content is not one repeated byte
    // and changes across the many buffers the decode passes through.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) ^ (i >> 11));
    std::atomic<bool> cancel{false};

    // Both names are non-ASCII, so the decoder must open them through wide paths. The subfolder of
    // dst is created first by EnsureDir.
    std::wstring src = t / L"блоб.xz", dst = t / L"Игра\\файл.bin";
    test::WriteFile(src, Compress(data, LZMA_CHECK_CRC64));
    EnsureDir(ParentDir(dst));
    ASSERT_TRUE(XzDecodeFile(src, dst, cancel));
    EXPECT_TRUE(test::ReadFile(dst) == data);

    struct Case {
        const char* name;
        std::string blob;
    } bad[] = {
        {"no-check", Compress(data, LZMA_CHECK_NONE)},
        {"damaged",
         [&] {
             std::string b = Compress(data, LZMA_CHECK_CRC64);
             // Flipping bits in the middle byte corrupts the compressed body while the header
             // stays readable, so only the decode itself can notice the damage.
             b[b.size() / 2] ^= 0x55;
             return b;
         }()},
        {"truncated", Compress(data, LZMA_CHECK_CRC64).substr(0, 100)},
    };
    // Each bad blob overwrites src in turn, and the first case starts while the good decoded file
    // still sits at dst. Even so, no file may remain at dst after any of the failures.
    for (const auto& c : bad) {
        test::WriteFile(src, c.blob);
        EXPECT_FALSE(XzDecodeFile(src, dst, cancel)) << c.name;
        EXPECT_FALSE(PathExists(dst)) << c.name << ": a failed decode leaves no file";
    }
    // A valid stream must still fail once cancel is set, and it must leave nothing at dst.
    cancel = true;
    test::WriteFile(src, Compress(data, LZMA_CHECK_CRC64));
    EXPECT_FALSE(XzDecodeFile(src, dst, cancel));
    EXPECT_FALSE(PathExists(dst));
}

// The decoded file and the kept blob bytes are opened even while a scanner
// holds them for a moment.
TEST(Xz, OpensWaitForAPassingHolder) {
    test::TempDir t;
    // The three modes create, append and read. Before each one, the same file is rewritten and
    // then held by another handle while UpdOpenFile runs, and the open must finish only after that
    // hold ends.
    for (const char* mode : {"wb", "ab", "rb"}) {
        SCOPED_TRACE(mode);
        const std::wstring path = t / L"Game.dknew";
        test::WriteFile(path, "kept");
        std::FILE* f = nullptr;
        test::BusyRun run = test::RunWhileHeld(path, [&] {
            f = UpdOpenFile(path, mode);
            return f != nullptr;
        });
        ASSERT_TRUE(run.heldOpen);
        EXPECT_TRUE(run.waited) << "ended while the file was held";
        ASSERT_TRUE(run.result);
        // f is closed before the next mode rewrites the same path.
        std::fclose(f);
    }
}

TEST(CopyNewFile, KeepsTimeAndNeverOverwrites) {
    test::TempDir t;
    std::wstring src = t / L"a.pak", dst = t / L"copy\\a.pak";
    test::WriteFile(src, "payload");
    HANDLE h = CreateFileW(src.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A fixed file time in 100-nanosecond units. ft splits it into its low and high 32-bit halves,
    // and the copy must report the same value as its mtime.
    const uint64_t when = 133000000000000000ull;
    FILETIME ft{static_cast<DWORD>(when), static_cast<DWORD>(when >> 32)};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
    CloseHandle(h);

    EnsureDir(ParentDir(dst));
    ASSERT_TRUE(CopyNewFile(src, dst));
    EXPECT_EQ(test::ReadFile(dst), "payload");
    uint64_t size = 0, mtime = 0;
    ASSERT_TRUE(FileSizeMtime(dst, size, mtime));
    EXPECT_EQ(mtime, when);

    // The source gets different text so that a second copy onto the existing destination can be
    // seen to be refused rather than performed.
    test::WriteFile(src, "other");
    EXPECT_FALSE(CopyNewFile(src, dst));
    EXPECT_EQ(test::ReadFile(dst), "payload") << "an existing file stays as it is";
    // A missing source fails and must not leave an empty destination file behind.
    EXPECT_FALSE(CopyNewFile(t / L"missing", t / L"copy\\b.pak"));
    EXPECT_FALSE(PathExists(t / L"copy\\b.pak"));
}

}  // namespace
}  // namespace dkl
