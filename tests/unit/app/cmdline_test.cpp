/*
 * Tests the start-up helpers of the app. These are substring search for options in the joined
 * command line, ParseStartOptions, which builds StartOptions from that line and a second optional
 * string, the window scale from work area and DPI, and the bounded wait for an old process after
 * an update. The scale tests trace concrete numbers through ComputeUiScale. The wait tests fork
 * real children and check with waitpid whether they had ended when the wait returned.
 */
#include "app/cmdline.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/after_update.h"

namespace dkl {
namespace {

// The value runs from just after the option to the next space or the end. Matching is a
// case-sensitive substring search, so "x--hiddenx" matches "--hidden" while "--shot-delay=" does
// not contain "--shot=".
TEST(CmdLine, ValueRunsToFirstSpaceAndSearchIsPlainSubstring) {
    struct Case {
        const char* line;
        const char* option;
        bool has;
        const char* value;
    } cases[] = {
        {"--shot=/tmp/a.bmp --hidden", "--shot=", true, "/tmp/a.bmp"},
        {"--hidden --shot=/tmp/a.bmp", "--shot=", true, "/tmp/a.bmp"},
        {"--shot=/tmp/my shot.bmp", "--shot=", true, "/tmp/my"},  // no quoting
        {"--shot= --hidden", "--shot=", true, ""},
        {"--shot=", "--shot=", true, ""},
        {"x--hiddenx", "--hidden", true, "x"},  // substring anywhere
        {"--HIDDEN", "--hidden", false, ""},    // case-sensitive
        {"--shot-delay=500", "--shot=", false, ""},
        {"", "--scale=", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CmdHas(c.line, c.option), c.has);
        EXPECT_EQ(CmdValue(c.line, c.option), c.value);
    }
}

// argv[0] is skipped and the rest are joined with single spaces. With argc 1 the result is empty.
TEST(CmdLine, JoinArgsLeavesOutProgramName) {
    const char* argv[] = {"/opt/dklauncher", "--hidden", "--scale=150"};
    EXPECT_EQ(JoinArgs(3, argv), "--hidden --scale=150");
    EXPECT_EQ(JoinArgs(1, argv), "");
}

// An empty --report-zip= value does not turn on report mode, while --report-send alone does.
TEST(StartOptions, ReportModeNeedsAValueOrSend) {
    EXPECT_FALSE(ParseStartOptions("--report-zip=", nullptr).reportMode);
    EXPECT_FALSE(ParseStartOptions("--report-zip= --hidden", nullptr).reportMode);
    StartOptions zip = ParseStartOptions("--report-zip=/tmp/r.zip", nullptr);
    EXPECT_TRUE(zip.reportMode);
    EXPECT_EQ(zip.reportZip, "/tmp/r.zip");
    EXPECT_FALSE(zip.reportSend);
    StartOptions send = ParseStartOptions("--report-send", nullptr);
    EXPECT_TRUE(send.reportMode);
    EXPECT_TRUE(send.reportSend);
}

// --shot implies hidden and a 4000 ms delay, which an empty --shot-delay= keeps. --shot-state only
// counts together with --shot. With the second argument, hidden depends on its first character
// being '1'.
TEST(StartOptions, ScreenshotRunAndHiddenRules) {
    StartOptions shot = ParseStartOptions("--shot=/tmp/s.bmp --shot-state=authed", nullptr);
    EXPECT_TRUE(shot.hidden);
    EXPECT_EQ(shot.shotPath, "/tmp/s.bmp");
    EXPECT_EQ(shot.shotDelayMs, 4000u);
    EXPECT_TRUE(shot.shotStateSet);
    EXPECT_EQ(shot.shotState, "authed");

    // An empty state is still passed on (and means demonstration mode).
    StartOptions empty = ParseStartOptions("--shot=/tmp/s.bmp --shot-delay= --shot-state=", nullptr);
    EXPECT_TRUE(empty.shotStateSet);
    EXPECT_EQ(empty.shotState, "");
    EXPECT_EQ(empty.shotDelayMs, 4000u);
    EXPECT_EQ(ParseStartOptions("--shot=/s.bmp --shot-delay=250", nullptr).shotDelayMs, 250u);

    StartOptions stateOnly = ParseStartOptions("--shot-state=authed", nullptr);
    EXPECT_FALSE(stateOnly.shotStateSet);
    EXPECT_FALSE(stateOnly.hidden);

    EXPECT_TRUE(ParseStartOptions("--hidden", nullptr).hidden);
    EXPECT_FALSE(ParseStartOptions("", nullptr).hidden);
    EXPECT_TRUE(ParseStartOptions("", "1").hidden);
    EXPECT_TRUE(ParseStartOptions("", "1junk").hidden);  // only the first character counts
    EXPECT_FALSE(ParseStartOptions("", "0").hidden);
    EXPECT_FALSE(ParseStartOptions("", "").hidden);
}

// The percent is divided by 100, but values up to 25, empty or negative keep 1.0. 26 is the
// smallest value taken, giving 0.26.
TEST(StartOptions, HiddenScale) {
    struct Case {
        const char* line;
        float scale;
    } cases[] = {
        {"--hidden", 1.0f},           {"--hidden --scale=150", 1.5f}, {"--hidden --scale=25", 1.0f},
        {"--hidden --scale=26", 0.26f}, {"--hidden --scale=", 1.0f},  {"--hidden --scale=-200", 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_FLOAT_EQ(ParseStartOptions(c.line, nullptr).hiddenScale, c.scale);
    }
}

// --after-update with a value makes the default show mode Minimized, and an explicit --start-
// option overrides it. An empty value is ignored entirely. A non-numeric one still sets
// afterUpdate, with pid 0.
TEST(StartOptions, ShowModeAfterUpdateAndStartOptions) {
    struct Case {
        const char* line;
        bool afterUpdate;
        long pid;
        StartShow show;
    } cases[] = {
        {"", false, 0, StartShow::Normal},
        {"--start-minimized", false, 0, StartShow::Minimized},
        {"--start-background", false, 0, StartShow::Background},
        {"--start-normal", false, 0, StartShow::Normal},
        {"--after-update=4242", true, 4242, StartShow::Minimized},
        {"--after-update=4242 --start-normal", true, 4242, StartShow::Normal},
        {"--after-update=4242 --start-background", true, 4242, StartShow::Background},
        {"--after-update=4242 --start-minimized", true, 4242, StartShow::Minimized},
        {"--after-update= --start-background", false, 0, StartShow::Background},
        {"--after-update=abc", true, 0, StartShow::Minimized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        StartOptions o = ParseStartOptions(c.line, nullptr);
        EXPECT_EQ(o.afterUpdate, c.afterUpdate);
        EXPECT_EQ(o.afterUpdatePid, c.pid);
        EXPECT_EQ(o.show, c.show);
    }
}

// Arguments are work-area x, y, width, height, the DPI scale, a preferred percent (0 means
// automatic) and the base window 1000 x 666. w = 1000 * 1.2 = 1200 and h = 666 * 1.2 = 799.2,
// giving 799. x = (1920 - 1200) / 2 = 360 and y = (1040 - 799) / 2 = 120.
TEST(UiScale, AutomaticScaleFollowsWorkAreaAndDpi) {
    // 1920 x 1040 at 96 DPI: 78 % of the height gives 1.218, rounded to 1.2.
    ScaledWindow w = ComputeUiScale(0, 0, 1920, 1040, 1.0f, 0, 1000, 666);
    EXPECT_FLOAT_EQ(w.scale, 1.2f);
    EXPECT_EQ(w.w, 1200);
    EXPECT_EQ(w.h, 799);
    EXPECT_EQ(w.x, 360);
    EXPECT_EQ(w.y, 120);

    // A high-DPI screen: the larger of DPI and height rule, within the fit.
    ScaledWindow hi = ComputeUiScale(0, 0, 3840, 2100, 2.0f, 0, 1000, 666);
    EXPECT_FLOAT_EQ(hi.scale, 2.45f);
    EXPECT_EQ(hi.w, 2450);

    // DPI asks for more than fits: 94 % of the work area wins.
    ScaledWindow fit = ComputeUiScale(100, 50, 1366, 728, 2.0f, 0, 1000, 666);
    EXPECT_NEAR(fit.scale, 0.94f * 728 / 666, 1e-5);
    EXPECT_EQ(fit.x, 100 + (1366 - fit.w) / 2);
    EXPECT_EQ(fit.y, 50 + (728 - fit.h) / 2);
}

TEST(UiScale, PreferenceAndFloor) {
    // A preference of 100 gives exactly 1.0, although automatic scaling would pick 1.2 here.
    EXPECT_FLOAT_EQ(ComputeUiScale(0, 0, 1920, 1040, 1.0f, 100, 1000, 666).scale, 1.0f);
    // 150 % does not fit 1040 pixels of height: 94 % of it.
    ScaledWindow big = ComputeUiScale(0, 0, 1920, 1040, 1.0f, 150, 1000, 666);
    EXPECT_NEAR(big.scale, 0.94 * 1040 / 666, 1e-5);
    EXPECT_EQ(big.w, 1468);
    EXPECT_EQ(big.h, 978);

    // A tiny work area never goes below 0.6, even if the window then
    // overflows it (the centring offset goes negative).
    ScaledWindow tiny = ComputeUiScale(0, 0, 500, 300, 1.0f, 0, 1000, 666);
    EXPECT_FLOAT_EQ(tiny.scale, 0.6f);
    EXPECT_EQ(tiny.w, 600);
    EXPECT_EQ(tiny.h, 400);
    EXPECT_EQ(tiny.x, -50);
    EXPECT_FLOAT_EQ(ComputeUiScale(0, 0, 500, 300, 1.0f, 175, 1000, 666).scale, 0.6f);
}

// The child exits after 300 ms, far inside the 15 s limit. waitpid with WNOHANG then returns the
// child, which also reaps it.
TEST(AfterUpdate, WaitsUntilTheOldProcessHasEnded) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        usleep(300 * 1000);
        _exit(0);
    }
    WaitForProcessEnd(child, 15000);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), child);  // it had ended already
}

// pause() keeps the child alive, so the 100 ms wait has to give up. The child is then killed and
// reaped.
TEST(AfterUpdate, WaitIsBoundedAndSkipsMissingProcesses) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    WaitForProcessEnd(child, 100);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);  // still running: the wait gave up
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    // Gone already, or no process at all: returns at once.
    WaitForProcessEnd(child, 600000);
    WaitForProcessEnd(0, 600000);
    WaitForProcessEnd(-1, 600000);
}

}  // namespace
}  // namespace dkl
