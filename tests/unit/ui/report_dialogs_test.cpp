/*
 * Tests for the error-report consent window and the report dialog, driven by clicks through a
 * headless UI. The fixture builds an application scope over a temp directory and clears the report
 * URL. It sets the phase to signed out and, under g_mu, marks the report service info as fetched
 * with consent version 5. Each test sets globals to put the window into a state, clicks through
 * Consent or Dialog, and checks the prefs, the globals and the log. The report dialog's page
 * number g_repDlg moves between closed, form, sending, sent and failed.
 */
#include "ui/report_dialogs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "report/triggers.h"
#include "support/app_scope.h"
#include "support/test_support.h"
#include "support/ui_harness.h"
#include "util/files.h"

namespace dkl {
namespace {

class ReportUi : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temp directory is passed for all three paths of the scope.
        scope_.emplace(dir_.path(), dir_.path(), dir_.path());
        // No service: nothing here may reach the network.
        Cfg().reportUrl.clear();
        g_phase = NeedLogin;
        std::lock_guard lk(g_mu);
        g_repInfo.fetched = true;  // as if the service had answered
        // This version is the value that a consent answer stores in reportsConsentVer.
        g_repInfo.consentVersion = 5;
    }
    // Resetting the optional destroys the scope before ui, which would otherwise be destroyed
    // first.
    void TearDown() override { scope_.reset(); }
    void Consent(float x, float y) {
        ui.Click(x, y, [] { DrawReportConsent(NeedLogin); });
    }
    void Dialog(float x, float y) {
        ui.Click(x, y, [] { DrawReportDialog(); });
    }
    test::TempDir dir_;
    std::optional<test::AppScope> scope_;
    test::HeadlessUi ui;
};

// The window is due only with reports undecided (0), in a signed-out or signed-in phase, on the
// main page, with no account menu or add mode open. A pending licence holds it back only once
// launched, not while signed out. Demonstration mode in the "consent" state shows it even when
// already agreed, and hides it in any other state.
TEST_F(ReportUi, ConsentDueOnlyOnTheMainPageUndecided) {
    struct Case {
        const char* what;
        int reports, phase;
        Nav nav;
        bool menu, add, eulaPending;
        bool shot;
        const char* state;
        bool due;
    } cases[] = {
        {"undecided guest", 0, NeedLogin, NavMain, false, false, false, false, "", true},
        {"undecided signed in", 0, Authed, NavMain, false, false, false, false, "", true},
        {"agreed", 1, NeedLogin, NavMain, false, false, false, false, "", false},
        {"refused", 2, NeedLogin, NavMain, false, false, false, false, "", false},
        {"restoring", 0, Boot, NavMain, false, false, false, false, "", false},
        {"signing in", 0, Clearing, NavMain, false, false, false, false, "", false},
        {"settings page", 0, NeedLogin, NavSettings, false, false, false, false, "", false},
        {"account menu", 0, Authed, NavMain, true, false, false, false, "", false},
        {"adding an account", 0, Authed, NavMain, false, true, false, false, "", false},
        {"licence screen first", 0, Launched, NavMain, false, false, true, false, "", false},
        {"licence pending, signed out", 0, NeedLogin, NavMain, false, false, true, false, "", true},
        {"demo consent, agreed", 1, NeedLogin, NavMain, false, false, false, true, "consent", true},
        {"demo other state", 0, NeedLogin, NavMain, false, false, false, true, "login", false},
    };
    for (const auto& c : cases) {
        UserPrefs().reports = c.reports;
        g_nav = c.nav;
        g_accMenu = c.menu;
        g_addMode = c.add;
        g_shot = c.shot;
        g_shotState = c.state;
        {
            // g_eula is guarded by g_mu; the licence is reset to not accepted on every case.
            std::lock_guard lk(g_mu);
            g_eula.present = c.eulaPending;
            g_eula.accepted = false;
        }
        EXPECT_EQ(ConsentDue(c.phase), c.due) << c.what;
    }
}

// Refusing stores 2 with the consent version, writes it to the prefs file and keeps the launcher
// dump. Agreeing stores 1 and clears the dump. Both answers are logged.
TEST_F(ReportUi, ConsentAnswersAreStored) {
    g_launcherDump = dir_ / L"crash/launcher-1.dmp";
    ui.Frame([] { DrawReportConsent(NeedLogin); });
    Consent(330, 460);  // "Не сейчас"
    EXPECT_EQ(UserPrefs().reports, 2);
    EXPECT_EQ(UserPrefs().reportsConsentVer, 5);
    EXPECT_FALSE(g_launcherDump.empty());  // kept for a manual report
    EXPECT_FALSE(ConsentDue(NeedLogin));
    std::string ini;
    ASSERT_TRUE(ReadFileAll(PrefsPath(), ini));
    EXPECT_NE(ini.find("reports=2"), std::string::npos) << ini;
    EXPECT_NE(test::LogText().find("отчёты об ошибках: игрок отказался (окно согласия)"),
              std::string::npos);

    UserPrefs().reports = 0;
    Consent(620, 460);  // "Отправлять отчёты"
    EXPECT_EQ(UserPrefs().reports, 1);
    EXPECT_TRUE(g_launcherDump.empty());  // handed to the automatic report
    EXPECT_NE(test::LogText().find("отчёты об ошибках: игрок согласился (окно согласия)"),
              std::string::npos);

    // A service that turned reports off hides the window.
    UserPrefs().reports = 0;
    {
        std::lock_guard lk(g_mu);
        g_repInfo.enabled = false;
    }
    // With the service reporting disabled, the same click leaves reports undecided.
    Consent(620, 460);
    EXPECT_EQ(UserPrefs().reports, 0);
}

// In demonstration mode neither button changes the preference, and no prefs file is written.
TEST_F(ReportUi, DemonstrationConsentChangesNothing) {
    g_shot = true;
    g_shotState = "consent";
    UserPrefs().reports = 0;
    Consent(620, 460);
    Consent(330, 460);
    EXPECT_EQ(UserPrefs().reports, 0);
    EXPECT_FALSE(PathExists(PrefsPath()));
}

// Opening the dialog shows page 1, sets g_repDumps again and clears the last error and code.
// Cancel closes it (0). A failed send leads to page 4, and a finished send with a code to page 3.
// "Done" closes the dialog again.
TEST_F(ReportUi, ReportWindowPages) {
    std::strcpy(g_repContact, "Тихий_Шторм");
    {
        std::lock_guard lk(g_mu);
        g_repErr = "старая ошибка";
        g_repCode = "DK-OLD";
    }
    g_repDumps = false;
    OpenReportDialog();
    EXPECT_EQ(g_repDlg, 1);
    EXPECT_TRUE(g_repDumps);  // set again each time the window opens
    {
        std::lock_guard lk(g_mu);
        EXPECT_EQ(g_repErr, "");
        EXPECT_EQ(g_repCode, "");
    }
    Dialog(337, 560);  // "Отмена"
    EXPECT_EQ(g_repDlg, 0);

    // Send without a service: the failed page keeps the form's contents.
    OpenReportDialog();
    std::strcpy(g_repComment, "игра закрылась");
    Dialog(628, 560);  // "ОТПРАВИТЬ"
    // The send runs on a worker; waiting for it and drawing one frame lets the dialog switch to
    // the failed page.
    WaitReportWorkers();
    ui.Frame([] { DrawReportDialog(); });
    EXPECT_EQ(g_repDlg, 4);
    EXPECT_STREQ(g_repComment, "игра закрылась");
    EXPECT_STREQ(g_repContact, "Тихий_Шторм");

    // Retry: the sending page cannot be left until the worker is done.
    g_repBusy = true;
    // With g_repBusy set, the retry click changes nothing.
    Dialog(628, 560);  // "ПОВТОРИТЬ" is disabled while a report runs
    EXPECT_EQ(g_repDlg, 4);
    g_repBusy = false;
    g_repDone = false;
    g_repDlg = 2;
    Dialog(728, 144);  // no close link on this page
    EXPECT_EQ(g_repDlg, 2);
    {
        std::lock_guard lk(g_mu);
        g_repErr.clear();
        g_repCode = "DK-0001-9E37";
    }
    g_repDone = true;
    // The frame that sees g_repDone with no error moves to page 3 and empties the comment.
    ui.Frame([] { DrawReportDialog(); });
    EXPECT_EQ(g_repDlg, 3);
    EXPECT_STREQ(g_repComment, "");  // a sent report empties the comment only
    EXPECT_STREQ(g_repContact, "Тихий_Шторм");
    Dialog(500, 403);  // "Скопировать код"
    {
        std::lock_guard lk(g_mu);
        EXPECT_EQ(g_status, "код отчёта скопирован: DK-0001-9E37");
        EXPECT_FALSE(g_statusIsError);
    }
    Dialog(500, 560);  // "ГОТОВО"
    EXPECT_EQ(g_repDlg, 0);

    // Opening is refused while a report runs.
    g_repBusy = true;
    // While a report is busy, OpenReportDialog leaves the dialog closed.
    OpenReportDialog();
    EXPECT_EQ(g_repDlg, 0);
    g_repBusy = false;
}

}  // namespace
}  // namespace dkl
