// The key-file form of the remembered sign-ins: a 0600 key beside them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/prefs.h"
#include "support/prefs_fixture.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::TempDir;

using PrefsTest = test::PrefsFixture;

// SessionSave creates the key beside the session file; only the permission bits are compared, so
// file-type bits in st_mode do not matter and any group or other access fails the test.
TEST_F(PrefsTest, SessionKeyIsPrivateToTheUser) {
    ASSERT_TRUE(SessionSave({{"first@draskel.example", "dev-token-1"}}));
    struct stat st {};
    ASSERT_EQ(stat(Narrow(data / L"session.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every case must make SessionLoad fail, return nothing and log the refusal line, whether the
// ciphertext, its tail, its length or the key is wrong, or the file holds unencrypted text.
TEST_F(PrefsTest, DamagedOrForeignSessionIsRefused) {
    ASSERT_TRUE(SessionSave({{"a@draskel.example", "tok"}}));
    const std::string good = test::ReadFile(SessionPath());
    const std::string key = test::ReadFile(data / L"session.key");
    const char* kRefused = "session: сохранённый вход не расшифрован (err=";

    struct Case {
        const char* name;
        std::string blob;
        std::string key;
    } cases[] = {
        {"flipped-byte", [&] { std::string b = good; b[b.size() / 2] ^= 1; return b; }(), key},
        {"flipped-tag", [&] { std::string b = good; b.back() ^= 0x80; return b; }(), key},
        {"truncated", good.substr(0, good.size() - 5), key},
        {"tiny", good.substr(0, 6), key},
        {"empty", "", key},
        {"foreign-key", good, std::string(32, 'k')},
        {"short-key", good, key.substr(0, 16)},
        {"plain-text", "DKL2\na@draskel.example\ttok\n", key},
    };
    // Both files are rewritten on each pass, so a case starts from its own blob and key, never
    // from the previous case's damage.
    for (const auto& c : cases) {
        test::WriteFile(SessionPath(), c.blob);
        test::WriteFile(data / L"session.key", c.key);
        LogInit(data.path());
        // Deleting the log right after LogInit means the refusal line found below was written by
        // this pass alone.
        RemoveFile(LogPath());
        std::vector<SavedAccount> out;
        EXPECT_FALSE(SessionLoad(out)) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_NE(test::LogText().find(kRefused), std::string::npos) << c.name;
    }
    // Without the key file nothing can be read either, and the next save
    // starts over with a fresh key.
    RemoveFile(data / L"session.key");
    std::vector<SavedAccount> out;
    EXPECT_FALSE(SessionLoad(out));
    ASSERT_TRUE(SessionSave({{"b@draskel.example", "tok2"}}));
    ASSERT_TRUE(SessionLoad(out));
    EXPECT_EQ(out[0].login, "b@draskel.example");
}

}  // namespace
}  // namespace dkl
