/*
 * Checks the shared app state: phase names and which phases count as signed in, SetStatus from
 * another thread under g_mu, and ResetAppStateForTest restoring start values. SaveKnownNow is
 * checked to write the known accounts to the session file or remove that file, depending on the
 * remember preference and on whether the list is empty.
 */
#include <thread>

#include <gtest/gtest.h>

#include "app/state.h"
#include "config/prefs.h"
#include "support/test_support.h"
#include "util/files.h"

namespace dkl {
namespace {

TEST(AppState, PhaseNames) {
    const char* want[] = {"Boot", "NeedLogin", "Clearing", "Authed", "Launching", "Launched", "Failed"};
    // Indices 0 to 6 map to names in this order; values outside the range, 7 and -1 here, give
    // "?".
    for (int i = 0; i <= 6; ++i) EXPECT_STREQ(PhaseName(i), want[i]);
    EXPECT_STREQ(PhaseName(7), "?");
    EXPECT_STREQ(PhaseName(-1), "?");
    EXPECT_FALSE(IsSignedIn(Clearing));
    EXPECT_TRUE(IsSignedIn(Launched));
    EXPECT_FALSE(IsSignedIn(Failed));
}

TEST(AppState, SetStatusFromThreads) {
    ResetAppStateForTest();
    SetStatus("готово", false);
    {
        std::lock_guard lk(g_mu);
        EXPECT_EQ(g_status, "готово");
        EXPECT_FALSE(g_statusIsError);
    }
    // With one argument SetStatus marks the status as an error. The join finishes the thread's
    // write before the lock is taken to read it.
    std::thread([] { SetStatus("нет связи"); }).join();
    std::lock_guard lk(g_mu);
    EXPECT_EQ(g_status, "нет связи");
    EXPECT_TRUE(g_statusIsError);
}

TEST(AppState, SaveKnownNowFollowsRemember) {
    test::TempDir data;
    SetAppDataDirForTest(data.path());
    ResetAppStateForTest();
    ResetPrefsForTest();
    {
        std::lock_guard lk(g_mu);
        g_known = {{"a@draskel.example", "t1"}, {"b@draskel.example", "t2"}};
        g_knownDirty = true;
    }
    // Both accounts reach the session file, and the dirty flag is cleared.
    SaveKnownNow();
    std::vector<SavedAccount> out;
    ASSERT_TRUE(SessionLoad(out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_FALSE(g_knownDirty);

    UserPrefs().remember = false;  // accounts stay in memory but leave the disk
    SaveKnownNow();
    EXPECT_FALSE(PathExists(SessionPath()));
    EXPECT_EQ(g_known.size(), 2u);

    UserPrefs().remember = true;
    g_known.clear();
    // With remember on, an empty list also leaves no session file.
    SaveKnownNow();
    EXPECT_FALSE(PathExists(SessionPath()));

    ResetPrefsForTest();
    SetAppDataDirForTest(L"");
}

TEST(AppState, ResetRestoresStartValues) {
    g_updIdx = 2;
    g_playPending = 1;
    g_phase = Authed;
    g_login[0] = 'x';
    g_focusLogin = false;
    g_copyOk[1] = true;
    ResetAppStateForTest();
    EXPECT_EQ(g_updIdx, -1);
    EXPECT_EQ(g_playPending, -1);
    EXPECT_EQ(g_cfgIdx, -1);
    EXPECT_EQ(g_phase, Boot);
    EXPECT_EQ(g_login[0], 0);
    EXPECT_TRUE(g_focusLogin);
    EXPECT_FALSE(g_copyOk[1]);
}

}  // namespace
}  // namespace dkl
