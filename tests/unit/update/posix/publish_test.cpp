/*
 * Publishes a small tree into two targets with the same channel, version and meta, the second with
 * a single job, and checks that the manifests and file sets match byte for byte. It then parses
 * the manifest and checks the file list, the meta, the packed sizes and the shared blob of two
 * identical files. Republishing with one changed file must add exactly one blob, and a channel
 * name with a parent step must be refused. Files walks a published target recursively so whole
 * outputs can be compared as sets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "update/manifest.h"
#include "util/files.h"

namespace dkl {
namespace {

// Collects every regular file under root as a path relative to it with a leading slash, such as
// "/channels/vornik/manifest.dkm"; directories are only descended into, so an empty folder adds
// nothing.
std::set<std::string> Files(const std::wstring& root) {
    std::set<std::string> out;
    // Held in a std::function so the lambda can call itself through the captured reference.
    std::function<void(const std::wstring&, const std::string&)> walk =
        [&](const std::wstring& dir, const std::string& rel) {
            std::vector<DirEntry> entries;
            ListDirEntries(dir, entries);
            for (const auto& e : entries) {
                std::string r = rel + "/" + Narrow(e.name);
                if (e.isDir)
                    walk(JoinPath(dir, e.name), r);
                else
                    out.insert(r);
            }
        };
    walk(root, "");
    return out;
}

TEST(Publish, DeterministicContentAddressedAndReused) {
    test::TempDir dir;
    std::wstring src = dir / L"src";
    test::WriteTree(src, {{"Client.exe", "MZ tiny"},
                          {"Game/big.txt", std::string(100000, 'q')},
                          {"Game/copy.txt", std::string(100000, 'q')},  // same content: one blob
                          {"dklauncher.fastidx", "never published"}});
    ASSERT_TRUE(test::PublishTree(src, dir / L"t1", "vornik", 7, "--meta {\"note\":\"x\"}"));
    ASSERT_TRUE(
        test::PublishTree(src, dir / L"t2", "vornik", 7, "--meta {\"note\":\"x\"} --jobs 1"));
    std::string m1 = test::ReadFile(dir / L"t1/channels/vornik/manifest.dkm");
    EXPECT_EQ(m1, test::ReadFile(dir / L"t2/channels/vornik/manifest.dkm"));
    // Equal file sets show that the job count changes neither blob names nor the layout.
    EXPECT_EQ(Files(dir / L"t1"), Files(dir / L"t2"));

    FastManifest m;
    std::string error;
    ASSERT_TRUE(FastParseManifest(m1, "vornik", KeyRole::Game, m, error)) << error;
    EXPECT_EQ(m.version, 7u);
    EXPECT_EQ(m.meta, R"({"note":"x"})");
    ASSERT_EQ(m.files.size(), 3u);  // sorted, the index file left out
    EXPECT_EQ(m.files[0].path, "Client.exe");
    EXPECT_EQ(m.files[0].packedSize, 0u);  // compressing would not save space
    EXPECT_EQ(m.files[1].path, "Game/big.txt");
    EXPECT_GT(m.files[1].packedSize, 0u);
    EXPECT_LT(m.files[1].packedSize, 1000u);
    // Identical content gives identical hashes, so both entries name the one blob checked below.
    EXPECT_EQ(m.files[1].hash, m.files[2].hash);
    const std::string& h = m.files[1].hash;
    EXPECT_TRUE(PathExists(dir / Widen("t1/blobs/" + h.substr(0, 2) + "/" + h + ".xz")));
    EXPECT_EQ(Files(dir / L"t1").size(), 3u);  // manifest + two blobs

    // A new version reuses every blob it can: only the changed file adds one.
    test::WriteFile(JoinPath(src, L"Client.exe"), "MZ tiny v2");
    ASSERT_TRUE(test::PublishTree(src, dir / L"t1", "vornik", 8));
    // Manifest plus three blobs: the old two are kept and only the new Client.exe content adds
    // one.
    EXPECT_EQ(Files(dir / L"t1").size(), 4u);

    // Unsafe channel names never become folders.
    EXPECT_FALSE(test::PublishTree(src, dir / L"t3", "../escape", 1));
    // A refused channel leaves nothing behind at the escaped path either.
    EXPECT_FALSE(PathExists(dir / L"escape"));
}

}  // namespace
}  // namespace dkl
