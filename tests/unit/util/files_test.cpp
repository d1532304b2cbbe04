/*
 * Checks the shared text and file helpers: UTF-8 and wide conversion, byte sizes for display, the
 * C-style integer parse, quoting of command-line arguments, directory creation, capped whole-file
 * reads, atomic replacement under failure and under concurrent writers, and the tick counter
 * across its 32-bit wrap. Each file test works in its own TempDir, so the tests share no files.
 * The tick test installs a fake source and must clear it with nullptr before it reads real ticks.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/tick.h"

namespace dkl {
namespace {

using test::TempDir;

TEST(Text, WidenNarrowRoundTripAndIllFormed) {
    for (std::string s : {"", "plain", "Играть «сейчас» — 100 %", "😀 emoji", "×·…→"}) {
        EXPECT_EQ(Narrow(Widen(s)), s);
    }
    // The two UTF-8 bytes of "Ж" become a single wide character, so sizes count wide code units,
    // not input bytes.
    EXPECT_EQ(Widen("Ж").size(), 1u);
    // Ill-formed bytes never crash and become replacement characters.
    EXPECT_EQ(Widen("a\xff" "b"), std::wstring(L"a\uFFFDb"));
    EXPECT_EQ(Widen("\xd0"), std::wstring(L"\uFFFD"));          // truncated sequence
    // Each byte of the overlong pair becomes its own replacement character, so the shortened form
    // never comes out as a slash.
    EXPECT_EQ(Widen("\xc0\xaf"), std::wstring(L"\uFFFD\uFFFD")); // overlong '/'
}

TEST(Text, HumanBytes) {
    struct Case {
        uint64_t n;
        const char* want;
    } cases[] = {
        {0, "0 Б"},           {1023, "1023 Б"},        {1024, "1 КБ"},
        {1048575, "1024 КБ"}, {1048576, "1.0 МБ"},     {1073741823, "1024.0 МБ"},
        {1073741824, "1.00 ГБ"}, {7130316800ull, "6.64 ГБ"},
    };
    // Sizes below 1024 are shown whole in bytes, then whole КБ, then МБ with one decimal and ГБ
    // with two. 1048575 is 1023.999 КБ, which rounds to "1024 КБ", because МБ starts only at
    // 1048576. Worked example: 7130316800 / 1073741824 = 6.6406, shown as "6.64 ГБ".
    for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

TEST(Text, AtoiRule) {
    EXPECT_EQ(AtoiC("150"), 150);
    EXPECT_EQ(AtoiC("  -7x"), -7);
    EXPECT_EQ(AtoiC("abc"), 0);
    EXPECT_EQ(AtoiC(""), 0);
    // Leading blanks are skipped and parsing stops at the first non-digit. A value past the int
    // range clamps to 2147483647 instead of wrapping, and text with no digits gives 0.
    EXPECT_EQ(AtoiC("99999999999999"), 2147483647);
}

TEST(Text, QuoteCommandArg) {
    // What the C runtime of a started program splits back into one argument.
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"6907", L"6907"},
        {L"", L"\"\""},
        {L"two words", L"\"two words\""},
        {L"C:\\Games\\Draskel", L"C:\\Games\\Draskel"},
        {L"C:\\My Games\\", L"\"C:\\My Games\\\\\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"tab\there", L"\"tab\there\""},
    };
    // An argument with no blank, tab or quote stays bare, even when it holds backslashes, and an
    // empty one becomes two quotes. Backslashes are doubled only before a quote or before the
    // closing quote. So "C:\My Games\" ends in two backslashes before the closing quote, and a\"b
    // becomes a, three backslashes, a quote and b.
    for (const auto& c : cases) EXPECT_EQ(QuoteCommandArg(c.in), c.out) << Narrow(c.in);
}

TEST(Files, EnsureDirCases) {
    TempDir t;
    // An empty path counts as nothing to create, so it succeeds.
    EXPECT_TRUE(EnsureDir(L""));
    EXPECT_TRUE(EnsureDir(t / L"a/b/c"));
    EXPECT_TRUE(IsDirectory(t / L"a/b/c"));
    test::WriteFile(t / L"file", "x");
    // A regular file in the way fails both as the target and as an ancestor, and nothing is made
    // below it.
    EXPECT_FALSE(EnsureDir(t / L"file"));
    EXPECT_FALSE(EnsureDir(t / L"file/sub"));
    EXPECT_FALSE(IsDirectory(t / L"file/sub"));
}

TEST(Files, ReadFileAll) {
    TempDir t;
    // On failure, out keeps its previous contents. On success it is replaced, even by an empty
    // string.
    std::string out = "keep";
    EXPECT_FALSE(ReadFileAll(t / L"missing", out));
    EXPECT_EQ(out, "keep");
    test::WriteFile(t / L"empty", "");
    EXPECT_TRUE(ReadFileAll(t / L"empty", out));
    EXPECT_EQ(out, "");
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    test::WriteFile(t / L"big", big);
    EXPECT_TRUE(ReadFileAll(t / L"big", out));
    EXPECT_EQ(out, big);
}

TEST(Files, WholeFileReadsAreCapped) {
    TempDir t;
    // A sparse file costs no disk but would cost its whole size in memory.
    std::wstring huge = t / L"settings.ini";
    // 40 << 30 bytes is 40 GiB of sparse file, and both caps must refuse it without reading it.
    test::MakeSparseFile(huge, 40ull << 30);
    struct Case {
        const char* name;
        std::wstring path;
        uint64_t cap;
        bool ok;
    } cases[] = {
        {"40 GiB, default cap", huge, kReadFileCap, false},
        {"40 GiB, small cap", huge, kSmallFileCap, false},
        {"one byte over", t / L"over", 10, false},
        {"exactly the cap", t / L"exact", 11, true},
    };
    // The cap is inclusive: the 11-byte file fits a cap of 11 but not 10. A refused read leaves
    // out as "keep".
    test::WriteFile(t / L"over", "12345678901");
    test::WriteFile(t / L"exact", "12345678901");
    for (const auto& c : cases) {
        std::string out = "keep";
        EXPECT_EQ(ReadFileAll(c.path, out, c.cap), c.ok) << c.name;
        EXPECT_EQ(out, c.ok ? "12345678901" : "keep") << c.name;
    }
}

TEST(Files, WriteFileAtomicReplacesWhole) {
    TempDir t;
    std::wstring f = t / L"sub/dir/settings.ini";
    ASSERT_TRUE(WriteFileAtomic(f, "one"));
    ASSERT_TRUE(WriteFileAtomic(f, "second version"));
    EXPECT_EQ(test::ReadFile(f), "second version");
    // The write goes through f + ".tmp", and no temporary file may remain after a successful
    // replace.
    EXPECT_FALSE(PathExists(f + L".tmp"));
    ASSERT_TRUE(WriteFileAtomic(f, ""));
    EXPECT_EQ(test::ReadFile(f), "");
}

TEST(Files, WriteFileAtomicFailuresKeepOldContent) {
    TempDir t;
    std::wstring f = t / L"data.txt";
    ASSERT_TRUE(WriteFileAtomic(f, "old"));

    // The temporary file cannot be created.
    ASSERT_TRUE(EnsureDir(f + L".tmp"));
    // A directory occupying the temporary name makes the write fail before anything happens, and
    // the old content stays.
    EXPECT_FALSE(WriteFileAtomic(f, "new"));
    EXPECT_EQ(test::ReadFile(f), "old");
    RemoveTree(f + L".tmp");

    // The final rename fails: the complete temporary file stays beside it.
    std::wstring d = t / L"dir-target";
    ASSERT_TRUE(EnsureDir(d + L"/child"));
    // d is a non-empty directory, so renaming the finished temporary file onto it fails. The full
    // payload then stays in d.tmp, and d is untouched.
    EXPECT_FALSE(WriteFileAtomic(d, "payload"));
    EXPECT_EQ(test::ReadFile(d + L".tmp"), "payload");
    EXPECT_TRUE(IsDirectory(d));
}

TEST(Files, WriteFileAtomicConcurrentWritersNeverMix) {
    TempDir t;
    std::wstring f = t / L"shared.bin";
    const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
    std::vector<std::thread> th;
    for (int i = 0; i < 4; ++i)
        th.emplace_back([&, i] {
            // Four threads write 256 KiB of 'a' or of 'b' to one path, 200 times in all. Whatever
            // order they finish in, the final file must be entirely one payload.
            for (int k = 0; k < 50; ++k) WriteFileAtomic(f, i % 2 ? a : b);
        });
    for (auto& x : th) x.join();
    std::string got = test::ReadFile(f);
    EXPECT_TRUE(got == a || got == b) << "mixed content of size " << got.size();
}

TEST(Tick, SeamAndWrapAround) {
    uint32_t now = 0xFFFFFF00u;
    SetTickSourceForTest([&] { return now; });
    uint32_t start = TickCount();
    // now starts 0x100 below the 32-bit limit and ends at 0x100 after the wrap. TicksSince still
    // reports 0x200, so the difference is taken modulo 2^32.
    now += 0x200;  // wraps past zero
    EXPECT_EQ(TicksSince(start), 0x200u);
    // nullptr restores the real clock. The 30 ms sleep is checked against only 25 to allow for
    // coarse timer steps.
    SetTickSourceForTest(nullptr);
    uint32_t a = TickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE(TicksSince(a), 25u);
}

}  // namespace
}  // namespace dkl
