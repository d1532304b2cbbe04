/*
 * Tests the settings file and the encrypted list of remembered sign-ins in the PrefsTest fixture's
 * data folder. Settings tests write or save a file, call ResetPrefsForTest, load again and read
 * UserPrefs. Session tests go through SessionSave and SessionLoad, or build blobs directly with
 * ProtectData so the parser sees chosen plain text. Log checks read the text that test::LogText
 * returns.
 */
#include <gtest/gtest.h>

#include "config/prefs.h"
#include "config/protect.h"
#include "dkl/build_settings.h"
#include "support/prefs_fixture.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::TempDir;

using PrefsTest = test::PrefsFixture;

// The expected text fixes both the key order and every default, sixteen keys with one per line.
TEST_F(PrefsTest, SaveWritesAllKeysInOrderAndLoadsBack) {
    Prefs& p = UserPrefs();
    EXPECT_EQ(PrefsText(p),
              "remember=1\nminimize_on_play=1\nserver=vornik\nlast_login=\nuse_socks=0\nsocks=\n"
              "ui_scale=0\ndpi_fix=0\nclassic_vornik=0\nclassic_zerkal=0\nadmin_login=\n"
              "admin_no_updates=0\nreports=0\nreports_consent_ver=0\ninstall_id=\n"
              "download_limit=0\n");
    // The brace list fills Prefs fields in declaration order, so it must follow the key order
    // above; reordering the fields changes which value lands where.
    p = {false, false, "zerkal", "игрок@draskel.example", true, "127.0.0.1:1080", -125, true, true, false,
         "admin@draskel.example", true, 2, 7, "a1b2", 2048};
    ASSERT_TRUE(PrefsSave());
    // The copy is taken before the reset so it can be compared with what PrefsLoad rebuilds from
    // disk.
    Prefs saved = p;
    ResetPrefsForTest();
    PrefsLoad();
    EXPECT_EQ(PrefsText(UserPrefs()), PrefsText(saved));
    // Spot checks that a negative number, non-ASCII text and a limit above 1000 survive the round
    // trip.
    EXPECT_EQ(UserPrefs().uiScale, -125);
    EXPECT_EQ(UserPrefs().lastLogin, "игрок@draskel.example");
    EXPECT_EQ(UserPrefs().downloadLimitKb, 2048);
}

// Rules shown here: "1" and lower-case "true" set a flag, while "TRUE" clears remember, whose
// default is 1. Spaces and CR around keys and values are trimmed, a non-number gives 0, wrongly
// cased keys and lines without '=' are skipped, and a repeated key keeps its last value.
TEST_F(PrefsTest, LoadRules) {
    test::WriteFile(PrefsPath(),
                    "remember=TRUE\n"
                    "minimize_on_play = 1 \r\n"
                    "ui_scale=abc\n"
                    "Server=zerkal\n"      // keys are case-sensitive
                    "no equals here\n"
                    "reports=1\nreports=3\n"
                    "dpi_fix=true\n"
                    "last_login= a=b \n"); // value is everything after the first '='
    PrefsLoad();
    const Prefs& p = UserPrefs();
    EXPECT_FALSE(p.remember);
    EXPECT_TRUE(p.minimizeOnPlay);
    EXPECT_EQ(p.uiScale, 0);
    EXPECT_EQ(p.server, "vornik");
    EXPECT_EQ(p.reports, 3);
    EXPECT_TRUE(p.dpiFix);
    EXPECT_EQ(p.lastLogin, "a=b");
}

// Sparse files: no disk, but their whole size in memory.
TEST_F(PrefsTest, OversizedFilesAreUnreadableNotFatal) {
    // A 40 GiB and a 2 MiB sparse file are both refused, leaving the defaults and an empty session
    // list instead of failing.
    for (uint64_t size : {40ull << 30, 2ull << 20}) {
        SCOPED_TRACE(size);
        ResetPrefsForTest();
        test::MakeSparseFile(PrefsPath(), size);
        test::MakeSparseFile(JoinPath(data.path(), L"session.bin"), size);
        PrefsLoad();
        EXPECT_EQ(UserPrefs().server, "vornik");  // the defaults
        EXPECT_TRUE(UserPrefs().lastLogin.empty());
        std::vector<SavedAccount> list;
        EXPECT_FALSE(SessionLoad(list));
        EXPECT_TRUE(list.empty());
    }
}

// With no settings file, the old file's trimmed line becomes lastLogin and the old file stays on
// disk; once a settings file exists, the old file is ignored.
TEST_F(PrefsTest, OldLastLoginFileIsMigratedOnlyWithoutSettings) {
    test::WriteFile(data / L"saved_login.txt", "  old@draskel.example\r\n");
    PrefsLoad();
    EXPECT_EQ(UserPrefs().lastLogin, "old@draskel.example");
    EXPECT_TRUE(PathExists(data / L"saved_login.txt"));

    ResetPrefsForTest();
    test::WriteFile(PrefsPath(), "server=zerkal\n");
    PrefsLoad();
    EXPECT_EQ(UserPrefs().lastLogin, "");
}

TEST_F(PrefsTest, ValuesCannotForgeOtherKeys) {
    // The newline inside the value must not become a second line that load would parse as
    // admin_login.
    UserPrefs().lastLogin = "x\nadmin_login=evil";
    ASSERT_TRUE(PrefsSave());
    ResetPrefsForTest();
    PrefsLoad();
    EXPECT_EQ(UserPrefs().adminLogin, "");
}

TEST_F(PrefsTest, FailedSaveIsLoggedAndKeepsOldFile) {
    ASSERT_TRUE(PrefsSave());
    std::string before = test::ReadFile(PrefsPath());
    // A directory at the .tmp path makes the write fail before the real file is replaced, so the
    // old contents must still be there.
    EnsureDir(PrefsPath() + L".tmp");
    UserPrefs().server = "zerkal";
    EXPECT_FALSE(PrefsSave());
    EXPECT_EQ(test::ReadFile(PrefsPath()), before);
    EXPECT_NE(test::LogText().find("prefs: не удалось сохранить настройки"), std::string::npos);
}

TEST_F(PrefsTest, ReadOnlyRunWritesNothing) {
    ASSERT_TRUE(PrefsSave());
    ASSERT_TRUE(SessionSave({{"first@draskel.example", "dev-token-1"}}));
    const std::string prefs = test::ReadFile(PrefsPath()), session = test::ReadFile(SessionPath());
    const std::string key = test::ReadFile(data / L"session.key");

    // In read-only mode every save (even of an empty list) and SessionClear leave all three files
    // byte for byte unchanged, and the refusal is logged.
    PrefsSetReadOnly(true);
    UserPrefs().server = "zerkal";
    EXPECT_FALSE(PrefsSave());
    EXPECT_FALSE(SessionSave({{"other@draskel.example", "dev-token-2"}}));
    EXPECT_FALSE(SessionSave({}));
    SessionClear();
    EXPECT_EQ(test::ReadFile(PrefsPath()), prefs);
    EXPECT_EQ(test::ReadFile(SessionPath()), session);
    EXPECT_EQ(test::ReadFile(data / L"session.key"), key);
    EXPECT_NE(test::LogText().find("prefs: демонстрация — настройки не сохраняются"),
              std::string::npos);

    // Once read-only is off, the pending server change reaches disk.
    PrefsSetReadOnly(false);
    EXPECT_TRUE(PrefsSave());
    EXPECT_NE(test::ReadFile(PrefsPath()), prefs);
}

TEST_F(PrefsTest, SessionRoundTripIsEncrypted) {
    // The entry with an empty login is dropped, and so is the one with an empty device, leaving
    // two accounts in their original order.
    std::vector<SavedAccount> in = {{"first@draskel.example", "dev-token-1"},
                                    {"", "skipped"},
                                    {"второй@draskel.example", "dev-token-2"},
                                    {"no-device@draskel.example", ""}};
    ASSERT_TRUE(SessionSave(in));
    std::string blob = test::ReadFile(SessionPath());
    // Neither a login nor a token may appear in plain form in the stored file.
    EXPECT_EQ(blob.find("first@"), std::string::npos);
    EXPECT_EQ(blob.find("dev-token"), std::string::npos);

    std::vector<SavedAccount> out;
    ASSERT_TRUE(SessionLoad(out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].login, "first@draskel.example");
    EXPECT_EQ(out[1].login, "второй@draskel.example");
    EXPECT_EQ(out[1].device, "dev-token-2");

    // Saving an empty list deletes the file rather than writing an empty one, so the next load
    // fails.
    ASSERT_TRUE(SessionSave({}));
    EXPECT_FALSE(PathExists(SessionPath()));
    EXPECT_FALSE(SessionLoad(out));
}

// After a "DKL2" header, each line is split at its first tab into login and device. Lines with no
// tab, an empty login or an empty device are skipped, and CRLF is accepted. Without the header,
// only the older two-line form yields an account.
TEST_F(PrefsTest, SessionPlainForms) {
    struct Case {
        const char* name;
        std::string plain;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {"header-only", "DKL2\n", {}},
        {"older-two-lines", "old@draskel.example\r\nold-token\r\n", {{"old@draskel.example", "old-token"}}},
        {"older-one-line", "old@draskel.example\n", {}},
        {"older-empty-device", "old@draskel.example\n\n", {}},
        {"tab-in-login", "DKL2\nlog\tin\tdev\n", {{"log", "in\tdev"}}},
        {"crlf-and-junk", "DKL2\r\nno-tab-line\r\n\tdev\r\nlogin\t\r\nok@x\ttok\r\n", {{"ok@x", "tok"}}},
    };
    for (const auto& c : cases) {
        std::string blob;
        unsigned long err = 0;
        ASSERT_TRUE(ProtectData(data.path(), c.plain, build::kSessionEntropy, blob, err));
        test::WriteFile(SessionPath(), blob);
        std::vector<SavedAccount> out;
        // SessionLoad reports success only when at least one account was parsed.
        EXPECT_EQ(SessionLoad(out), !c.want.empty()) << c.name;
        ASSERT_EQ(out.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].login, c.want[i].first) << c.name;
            EXPECT_EQ(out[i].device, c.want[i].second) << c.name;
        }
    }
    // The additional data is bound in: other entropy cannot open the file.
    std::string blob, plain;
    unsigned long err = 0;
    // The same text protected with other entropy must not open with the session entropy.
    ASSERT_TRUE(ProtectData(data.path(), "DKL2\na\tb\n", "other entropy", blob, err));
    EXPECT_FALSE(UnprotectData(data.path(), blob, build::kSessionEntropy, plain, err));
}

}  // namespace
}  // namespace dkl
