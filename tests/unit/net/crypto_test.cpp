/*
 * Checks the hashing, signing, random and device-identity helpers. MD5, SHA-256 and HMAC-SHA-256
 * are held to published vectors, file digests to the digest of the same bytes in memory across
 * chunk boundaries. Size-gated digests also return the file's size and modification stamp. A
 * TreeHasher that opens paths relative to a root must agree field by field with full-path lookups.
 * The device tests replace the machine facts through SetMachineFactsForTest and clear them again
 * afterwards, since DeviceHwid computes its value once and keeps it until that source is reset.
 */
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/crypto.h"
#include "support/test_support.h"
#include "util/files.h"

namespace dkl {
namespace {

using test::TempDir;

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored.
std::string Unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Digest of empty input, expected for empty text, empty files and the keyless HMAC.
constexpr char kSha256Empty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Crypto, PublishedDigestVectors) {
    struct Case {
        std::string text, md5, sha256;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", kSha256Empty},
        {"abc", "900150983cd24fb0d6963f7d28e17f72",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "8215ef0796a20bcaaae116d3876c664a",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // The failure message prints the input's size, not the text, which for the last case is a
        // million bytes.
        EXPECT_EQ(Md5Hex(c.text), c.md5) << c.text.size();
        EXPECT_EQ(Sha256Hex(c.text), c.sha256) << c.text.size();
    }
}

TEST(Crypto, HmacVectorsAndEmptyKey) {
    // RFC 4231 test cases 2 and 1.
    EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key of twenty 0x0b bytes.
    EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // No key: the plain digest, which a real HMAC with an empty key is not.
    EXPECT_EQ(HmacSha256Hex("", "abc"), Sha256Hex("abc"));
    // Empty key and empty text give the empty-input digest.
    EXPECT_EQ(HmacSha256Hex("", ""), kSha256Empty);
}

TEST(Crypto, FileDigestAcrossChunkBoundaries) {
    TempDir t;
    // 3 * 1048576 + 17 bytes end 17 bytes past a 1 MiB multiple, so the last read is partial;
    // adding i >> 9 keeps the pattern from repeating with a short period.
    std::string big(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
    test::WriteFile(t / L"big.bin", big);
    test::WriteFile(t / L"empty.bin", "");
    // A Cyrillic name checks that wide paths reach the file system intact.
    test::WriteFile(t / L"файл.bin", "abc");
    EXPECT_EQ(Sha256HexOfFile(t / L"big.bin"), Sha256Hex(big));
    EXPECT_EQ(Sha256HexOfFile(t / L"empty.bin"), kSha256Empty);
    EXPECT_EQ(Sha256HexOfFile(t / L"файл.bin"), Sha256Hex("abc"));
    // A missing path and a folder both give an empty string, not an error.
    EXPECT_EQ(Sha256HexOfFile(t / L"missing.bin"), "");
    EXPECT_EQ(Sha256HexOfFile(t.path()), "") << "a folder is not a file";
}

TEST(Crypto, SizedFileDigestStampsEveryFileAndHashesOnlyTheExpectedSize) {
    TempDir t;
    std::string exact(2 * 1048576, '\0');  // ends on a chunk boundary
    for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i * 7 + (i >> 11));
    const std::string odd = exact + "tail";
    test::WriteFile(t / L"exact.bin", exact);
    test::WriteFile(t / L"odd.bin", odd);
    test::WriteFile(t / L"empty.bin", "");
    // expect is the size the caller believes the file has; found says whether the path is a file
    // at all, and hex stays empty when the sizes differ.
    struct Case {
        const wchar_t* name;
        uint64_t expect;
        bool found;
        std::string hex;
    } cases[] = {
        {L"exact.bin", exact.size(), true, Sha256Hex(exact)},
        {L"odd.bin", odd.size(), true, Sha256Hex(odd)},
        {L"empty.bin", 0, true, kSha256Empty},
        {L"odd.bin", odd.size() - 1, true, ""},  // wrong size: looked at, not read
        {L"missing.bin", 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name) + " " + std::to_string(c.expect));
        FileDigest d = Sha256OfFileSized(t / c.name, c.expect);
        EXPECT_EQ(d.found, c.found);
        EXPECT_EQ(d.hex, c.hex);
        // Only a found file has a stamp to compare.
        if (!c.found) continue;
        // The stamp is the one the index compares later with FileSizeMtime.
        uint64_t size = 0, mtime = 0;
        ASSERT_TRUE(FileSizeMtime(t / c.name, size, mtime));
        EXPECT_EQ(d.size, size);
        EXPECT_EQ(d.mtime, mtime);
    }
    // A folder is reported not found even with expect 0.
    FileDigest folder = Sha256OfFileSized(t.path(), 0);
    EXPECT_FALSE(folder.found) << "a folder is not a file";
    EXPECT_EQ(folder.hex, "");
}

TEST(Crypto, TreeHasherAgreesWithFullPathsAcrossFolders) {
    TempDir t;
    test::WriteFile(t / L"top.bin", "top");
    test::WriteFile(t / L"a/one.bin", "one");
    test::WriteFile(t / L"a/b/two.bin", "two");
    test::WriteFile(t / L"a/три.bin", "three");
    test::WriteFile(t / L"c/four.bin", "four");
    // In this order the held folder changes, comes back, goes missing and
    // is a file; each answer must be what a full-path open gives.
    struct Case {
        const char* rel;
        uint64_t expect;
        bool found;
    } cases[] = {
        {"a/one.bin", 3, true},    {"a/b/two.bin", 3, true}, {"a/три.bin", 5, true},
        {"a/three.bin", 5, false}, {"x/one.bin", 3, false},  {"x/two.bin", 3, false},
        {"c/four.bin", 4, true},   {"c/four.bin", 3, true},  {"top.bin", 3, true},
        {"a/b", 0, false},         {"top.bin/x", 0, false},  {"a/one.bin", 3, true},
    };
    TreeHasher tree(t.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        // Relative paths are narrow UTF-8 with forward slashes; Widen converts them for the
        // full-path reference call.
        FileDigest d = tree.Sha256OfFileSized(c.rel, c.expect);
        // The full-path function is the reference, so size and mtime must match as well as found
        // and hex.
        FileDigest want = Sha256OfFileSized(t / Widen(c.rel), c.expect);
        EXPECT_EQ(d.found, c.found);
        EXPECT_EQ(d.found, want.found);
        EXPECT_EQ(d.hex, want.hex);
        EXPECT_EQ(d.size, want.size);
        EXPECT_EQ(d.mtime, want.mtime);
    }
    // After the whole sequence a deeper folder still resolves.
    EXPECT_EQ(tree.Sha256OfFileSized("a/b/two.bin", 3).hex, Sha256Hex("two"));
    // c/four.bin holds 4 bytes, so an expected 3 skips hashing.
    EXPECT_EQ(tree.Sha256OfFileSized("c/four.bin", 3).hex, "") << "wrong size: not read";
}

TEST(Crypto, RandomHex) {
    // Zero bytes give an empty string.
    EXPECT_EQ(RandomHex(0), "");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // 16 random bytes give 32 lowercase hex digits.
        std::string r = RandomHex(16);
        ASSERT_EQ(r.size(), 32u);
        EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos) << r;
        seen.insert(r);
    }
    // All 50 results differ; a repeat among 128-bit values points at a broken source.
    EXPECT_EQ(seen.size(), 50u);
    // 1000 bytes give 2000 digits.
    EXPECT_EQ(RandomHex(1000).size(), 2000u);
}

TEST(Crypto, Ed25519DetachedSignatures) {
    // RFC 8032 section 7.1, tests 1 and 2.
    struct Case {
        const char *pub, *msg, *sig;
    } cases[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701"
         "cf9b46b"
         "d25bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d"
         "0f11d8c"
         "387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& c : cases) {
        // Keys are 32 bytes and signatures 64 once unhexed.
        std::string pub = Unhex(c.pub), msg = Unhex(c.msg), sig = Unhex(c.sig);
        EXPECT_TRUE(Ed25519Verify(sig, pub, msg)) << c.pub;
        std::string badSig = sig;
        // A single flipped bit, an extra message byte, a signature cut to 63 bytes or a key cut to
        // 31 must each fail.
        badSig[10] ^= 1;
        EXPECT_FALSE(Ed25519Verify(badSig, pub, msg));
        EXPECT_FALSE(Ed25519Verify(sig, pub, msg + "x"));
        EXPECT_FALSE(Ed25519Verify(sig.substr(0, 63), pub, msg));
        EXPECT_FALSE(Ed25519Verify(sig, pub.substr(0, 31), msg));
    }
    // A signature made for one key does not pass under the other.
    EXPECT_FALSE(Ed25519Verify(Unhex(cases[1].sig), Unhex(cases[0].pub), Unhex(cases[1].msg)));
}

// Clears the test facts source on scope exit, so even after a failed assertion later tests see the
// real machine again.
struct FactsGuard {
    ~FactsGuard() { SetMachineFactsForTest({}); }
};

TEST(Crypto, DeviceMaterialLayout) {
    // The third and fifth fields are numbers printed as eight uppercase hex digits: 0xABCD12
    // becomes 00ABCD12.
    MachineFacts f{"3f2a9c", "debian:12", 0xABCD12u, "GenuineIntel", 0x906EAu};
    // A dk1 tag, then the fields joined by |, with the last two joined by a colon.
    EXPECT_EQ(DeviceMaterial(f), "dk1|3f2a9c|debian:12|00ABCD12|GenuineIntel:000906EA");
    f.productId.clear();
    f.volumeSerial = 0;
    // An empty string and a zero keep their slots, so the layout does not shift.
    EXPECT_EQ(DeviceMaterial(f), "dk1|3f2a9c||00000000|GenuineIntel:000906EA");

    FactsGuard guard;
    SetMachineFactsForTest([f] { return f; });
    std::string id = DeviceHwid();
    // The id is the SHA-256 hex of that material.
    EXPECT_EQ(id, Sha256Hex("dk1|3f2a9c||00000000|GenuineIntel:000906EA"));
}

TEST(Crypto, DeviceHwidComputedOnceUnderConcurrentFirstCalls) {
    FactsGuard guard;
    std::atomic<int> reads{0};
    SetMachineFactsForTest([&reads] {
        ++reads;
        // The delay widens the window in which the threads overlap inside the first call.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return MachineFacts{"guid", "pid", 1, "AuthenticAMD", 2};
    });
    std::vector<std::string> got(8);
    std::vector<std::thread> th;
    for (size_t i = 0; i < got.size(); ++i) th.emplace_back([&got, i] { got[i] = DeviceHwid(); });
    for (auto& x : th) x.join();
    // Eight concurrent first calls read the facts once.
    EXPECT_EQ(reads.load(), 1);
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    // A later call returns the cached value without reading again.
    EXPECT_EQ(DeviceHwid(), got[0]);
    EXPECT_EQ(reads.load(), 1);
}

TEST(Crypto, RealMachineHwidIsStable) {
    // Clears any test source so the real machine is read.
    SetMachineFactsForTest({});
    std::string a = DeviceHwid();
    // 64 lowercase hex digits, the length of a SHA-256 hex string.
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    SetMachineFactsForTest({});  // forget the cache: a fresh read gives the same facts
    EXPECT_EQ(DeviceHwid(), a);
}

}  // namespace
}  // namespace dkl
