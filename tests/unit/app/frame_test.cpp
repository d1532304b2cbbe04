// The frame driver's duties, one frame at a time in a headless UI.
#include <gtest/gtest.h>

#include <cstring>

#include "app/app.h"
#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "support/test_support.h"
#include "support/ui_harness.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

// Each test starts from reset config, prefs and app state, with the program and data folders
// inside a temporary directory. The tick source reads tick_, so time moves only when a test
// changes that field.
class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetConfigForTest();
        ResetPrefsForTest();
        ResetAppStateForTest();
        SetExeDirForTest(dir_.path());
        SetAppDataDirForTest(dir_ / L"data");
        LogInit(dir_ / L"data");
        // The lambda captures this, so TearDown clears the tick source first, before the fixture
        // goes away.
        SetTickSourceForTest([this] { return tick_; });
        // Demonstration mode keeps the frame off the network and the update
        // worker; the feed counts as just fetched.
        g_shot = true;
        g_feedAt = tick_;
        g_profileAt = tick_;
        // An assertion in SetUp ends the test when the headless UI could not start, so no frame
        // runs without it.
        ASSERT_TRUE(ui_.ok());
    }
    void TearDown() override {
        SetTickSourceForTest(nullptr);
        LogResetForTest();
        SetAppDataDirForTest(L"");
        SetExeDirForTest(L"");
        ResetAppStateForTest();
        ResetPrefsForTest();
        ResetConfigForTest();
    }
    // Runs one pass of AppFrame through the headless UI.
    void Frame() { ui_.Frame(AppFrame); }
    // A write is detected by the prefs file being present. Tests remove the file to see whether a
    // later frame writes it again.
    bool PrefsWritten() { return PathExists(PrefsPath()); }

    test::TempDir dir_;
    // The start value is 65536 ticks below the point where a 32-bit counter wraps.
    uint32_t tick_ = 0xFFFF0000u;  // wraps around during the longer tests
    test::HeadlessUi ui_;
};

// A pending persist request copies the account into both lastLogin and the g_login field, writes
// prefs and clears the flag, so the next frame writes nothing.
TEST_F(FrameTest, LastLoginIsStoredOnceAfterASignIn) {
    {
        // g_account and g_persistPending are set while holding g_mu, the lock these tests take for
        // shared state.
        std::lock_guard lk(g_mu);
        g_account = "pilot@draskel.example";
        g_persistPending = true;
    }
    Frame();
    EXPECT_EQ(UserPrefs().lastLogin, "pilot@draskel.example");
    EXPECT_STREQ(g_login, "pilot@draskel.example");
    EXPECT_TRUE(PrefsWritten());
    EXPECT_FALSE(g_persistPending);

    // Without a new request nothing is written again.
    RemoveFile(PrefsPath());
    Frame();
    EXPECT_FALSE(PrefsWritten());
}

TEST_F(FrameTest, LongLastLoginIsCutToTheField) {
    {
        std::lock_guard lk(g_mu);
        g_account = std::string(200, 'x');
        g_persistPending = true;
    }
    Frame();
    // g_login is a fixed char array: a 200-character account fills it to sizeof minus one plus the
    // terminator, while the preference keeps all 200 characters.
    EXPECT_EQ(std::strlen(g_login), sizeof g_login - 1);
    EXPECT_EQ(UserPrefs().lastLogin.size(), 200u);
}

TEST_F(FrameTest, LaterPictureOfASlotWinsWithinOneBatch) {
    {
        std::lock_guard lk(g_mu);
        // 140 × 56 × 4 bytes is the size the frame accepts for slot 1. The second entry for the
        // same slot comes later in the queue, so its URL replaces the first.
        g_pendingImgs.push_back({1, "https://site/a.png", std::vector<uint8_t>(140 * 56 * 4, 1)});
        g_pendingImgs.push_back({1, "https://site/b.png", std::vector<uint8_t>(140 * 56 * 4, 2)});
        // Wrong size for its slot: dropped.
        g_pendingImgs.push_back({2, "https://site/c.png", std::vector<uint8_t>(10, 0)});
    }
    Frame();
    EXPECT_EQ(g_newsTexUrl[1], "https://site/b.png");
    // Slot 2's entry had the wrong size, so its URL stays empty, yet the queue is emptied all the
    // same.
    EXPECT_EQ(g_newsTexUrl[2], "");
    std::lock_guard lk(g_mu);
    EXPECT_TRUE(g_pendingImgs.empty());
}

TEST_F(FrameTest, ClassicFormatWaitsForTheRunningUpdateOfThatCopy) {
    g_copyOk[0] = g_copyOk[1] = true;
    g_copyTried[0] = true;
    UserPrefs().classicVornik = true;
    g_updating = true;
    g_updIdx = 0;
    Frame();
    EXPECT_FALSE(g_copyClassic[0]);
    EXPECT_TRUE(g_copyOk[0]);

    // Once no update runs (g_updIdx back to -1), the frame marks copy 0 classic and clears its ok
    // and tried flags, so that copy is checked again.
    g_updating = false;
    g_updIdx = -1;
    Frame();
    EXPECT_TRUE(g_copyClassic[0]);
    EXPECT_FALSE(g_copyOk[0]);
    EXPECT_FALSE(g_copyTried[0]);
    EXPECT_TRUE(g_copyOk[1]);  // the other copy is untouched
    EXPECT_NE(test::LogText().find("копия vornik: формат 4:3 (квадратный)"), std::string::npos);

    // Turning the preference off reverses the format and logs the wide one.
    UserPrefs().classicVornik = false;
    Frame();
    EXPECT_FALSE(g_copyClassic[0]);
    EXPECT_NE(test::LogText().find("копия vornik: формат широкий"), std::string::npos);
}

TEST_F(FrameTest, LaunchedReturnsToAuthedAfterTwentySeconds) {
    g_phase = Launched;
    g_launchedAt = tick_;
    // At exactly 20000 ticks the phase is still Launched; it changes only at 20001, so the bound
    // is strictly greater.
    tick_ += 20000;
    Frame();
    EXPECT_EQ(g_phase, Launched);
    tick_ += 1;
    Frame();
    EXPECT_EQ(g_phase, Authed);
}

TEST_F(FrameTest, RightsProbeRemembersAndForgetsTheAdministrator) {
    {
        std::lock_guard lk(g_mu);
        // The probe's account differs from g_account only in letter case, and the answer still
        // applies. The stored login keeps g_account's own case.
        g_account = "Admin@Draskel.example";
        g_adminProbeFor = "admin@draskel.example";
    }
    g_phase = Authed;
    g_adminProbe = 1;
    Frame();
    EXPECT_EQ(UserPrefs().adminLogin, "Admin@Draskel.example");
    EXPECT_EQ(g_adminProbe, 0);

    // The same account in other letter case: nothing to store.
    UserPrefs().adminLogin = "admin@draskel.example";
    RemoveFile(PrefsPath());
    g_adminProbe = 1;
    Frame();
    EXPECT_EQ(UserPrefs().adminLogin, "admin@draskel.example");
    EXPECT_FALSE(PrefsWritten());

    g_adminCached = true;
    // Probe result 2 clears the cached admin flag and the stored admin login, and writes prefs.
    g_adminProbe = 2;
    Frame();
    EXPECT_FALSE(g_adminCached);
    EXPECT_EQ(UserPrefs().adminLogin, "");
    EXPECT_TRUE(PrefsWritten());
}

TEST_F(FrameTest, RightsProbeOfAnotherAccountChangesNothing) {
    // The player switched account while the probe ran: its answer was for
    // the account before.
    {
        std::lock_guard lk(g_mu);
        g_account = "fresh@draskel.example";
        g_adminProbeFor = "admin@draskel.example";
    }
    g_phase = Authed;
    // Either result is consumed (the probe drops to 0), but neither the preference nor the prefs
    // file changes.
    for (int probe : {1, 2}) {
        UserPrefs().adminLogin = probe == 2 ? "fresh@draskel.example" : "";
        g_adminProbe = probe;
        Frame();
        EXPECT_EQ(g_adminProbe, 0);
        EXPECT_EQ(UserPrefs().adminLogin, probe == 2 ? "fresh@draskel.example" : "") << probe;
        EXPECT_FALSE(PrefsWritten()) << probe;
    }
}

TEST_F(FrameTest, AccountMenuClosesOffTheMainPage) {
    g_accMenu = true;
    // Any g_nav other than the main page closes the open account menu on the next frame.
    g_nav = 1;
    Frame();
    EXPECT_FALSE(g_accMenu);
}

TEST_F(FrameTest, IdleOnlyWhenNothingRuns) {
    g_phase = NeedLogin;
    EXPECT_TRUE(AppIdle());
    for (int phase : {Boot, Clearing, Launching}) {
        g_phase = phase;
        EXPECT_FALSE(AppIdle()) << phase;
    }
    g_phase = Authed;
    g_updating = true;
    EXPECT_FALSE(AppIdle());
    g_updating = false;
    // A g_playPending of 0 counts as a pending play; only -1 means none.
    g_playPending = 0;
    EXPECT_FALSE(AppIdle());
    g_playPending = -1;
    g_testPending = true;
    EXPECT_FALSE(AppIdle());
}

TEST_F(FrameTest, FingerprintFollowsWhatIsDrawn) {
    Frame();
    Frame();  // hover and layout settle
    const uint64_t a = AppFrameFingerprint();
    Frame();
    EXPECT_EQ(AppFrameFingerprint(), a);

    g_server = 1;  // another row is selected: the picture changes
    Frame();
    const uint64_t b = AppFrameFingerprint();
    EXPECT_NE(b, a);
    {
        std::lock_guard lk(g_mu);
        // Copy progress is set under g_mu, together with an update running on copy 1, so the drawn
        // progress changes the fingerprint.
        g_copyProg[1].phase = 2;
        g_copyProg[1].doneBytes = 100;
        g_copyProg[1].totalBytes = 1000;
    }
    g_updating = true;
    g_updIdx = 1;
    Frame();
    EXPECT_NE(AppFrameFingerprint(), b);
}

TEST_F(FrameTest, OnlyLiveStateLeavesDemonstrationModeOff) {
    AppSetShotState("live");
    EXPECT_FALSE(g_shot);
    // Only the exact text "live" turns demonstration mode off. The empty string and a different
    // letter case keep it on, and each value is stored in g_shotState.
    for (const char* state : {"", "authed", "Live", "nonsense"}) {
        AppSetShotState(state);
        EXPECT_TRUE(g_shot) << state;
        EXPECT_EQ(g_shotState, state);
    }
}

TEST_F(FrameTest, ScalePreferenceAndItsChangeFlag) {
    UserPrefs().uiScale = 125;
    // In demonstration mode the scale reads 100 whatever the preference holds.
    EXPECT_EQ(AppUiScalePct(), 100);  // demonstration mode
    g_shot = false;
    EXPECT_EQ(AppUiScalePct(), 125);
    g_scaleChanged = true;
    // Taking the change flag returns it and clears it, so a second call gives false.
    EXPECT_TRUE(AppTakeScaleChange());
    EXPECT_FALSE(AppTakeScaleChange());
}

}  // namespace
}  // namespace dkl
