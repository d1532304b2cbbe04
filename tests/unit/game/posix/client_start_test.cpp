/*
 * Tests how the game client is started on a POSIX desktop. It first checks the pure rules for
 * choosing a window and scaling points, then launches a fake client that records its events in the
 * copy folder. ClientStartTest builds that copy folder, and in TearDown it stops every recorded
 * pid and waits for the client watchers before resetting state. ClientDeskTest adds a private X
 * display and its own Xlib connection, so windows can be found, clicked and typed into. Results
 * are read back from the fake client's events and from the log.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

// GoogleTest before Xlib: Xlib's macros (None, Bool…) clash with its names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "config/config.h"
#include "config/prefs.h"
#include "game/client_start.h"
#include "support/fake_client_helpers.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::EventValue;
using test::ScopedEnv;
using test::WaitFakeClientEvent;

// WindowFacts lists pid, shown, owned, width and height. A window is taken only for the pid asked
// for, when shown and unowned, with both sides at least 200, so 199 on either side is refused.
TEST(ClientWindowRules, OnlyAVisibleUnownedWindowOfTheProcessAtLeast200Square) {
    struct Case {
        WindowFacts w;
        bool taken;
    } cases[] = {
        {{77, true, false, 1066, 600}, true},
        {{77, true, false, 200, 200}, true},
        {{77, true, false, 199, 600}, false},  // a splash
        {{77, true, false, 600, 199}, false},
        {{78, true, false, 1066, 600}, false},   // another process
        {{77, false, false, 1066, 600}, false},  // not shown
        {{77, true, true, 1066, 600}, false},    // a dialog of another window
    };
    for (const auto& c : cases)
        EXPECT_EQ(AcceptClientWindow(c.w, 77), c.taken) << c.w.width << "x" << c.w.height;
    // A pid of 0 is refused even when 0 is the pid asked for.
    EXPECT_FALSE(AcceptClientWindow({0, true, false, 800, 600}, 0));
}

// Points are given for the design size, 1066×600 as the first case shows, then scaled to the area
// and shifted by its origin. At half size kLoginPoint's 590,276 becomes 295,138, and adding 100,50
// gives 395,188. For kEnterPoint, 654,343 doubled is 1308,686, plus 10,20.
TEST(ClientWindowRules, DesignPointsScaleToTheClientArea) {
    struct Case {
        ClientArea area;
        VPt p;
        int x, y;
    } cases[] = {
        {{0, 0, 1066, 600}, kLoginPoint, 590, 276},
        {{100, 50, 533, 300}, kLoginPoint, 395, 188},    // half size: 295, 138
        {{10, 20, 2132, 1200}, kEnterPoint, 1318, 706},  // double size
        {{0, 0, 800, 450}, kFocusPoint, 127, 97},        // 126.83, 96.75 rounded
        {{5, 5, 0, 0}, kPasswordPoint, 594, 312},        // zero size counts as the design size
    };
    for (const auto& c : cases) {
        int x = 0, y = 0;
        DesignToScreen(c.area, c.p, x, y);
        EXPECT_EQ(x, c.x) << c.area.width;
        EXPECT_EQ(y, c.y) << c.area.height;
    }
}

class ClientStartTest : public ::testing::Test {
  protected:
    // Config, prefs and log are reset before logging into a fresh data folder; the copy folder's
    // non-ASCII name puts such characters into every client path.
    void SetUp() override {
        ResetConfigForTest();
        ResetPrefsForTest();
        LogResetForTest();
        LogInit(data_.path());
        copy_ = dir_ / L"копия игры";
        ASSERT_TRUE(EnsureDir(copy_));
        test::InstallFakeClient(copy_);
    }
    void TearDown() override {
        // Clients are stopped before waiting on the watchers, and that wait comes before
        // LogResetForTest because the watchers write to the log.
        for (uint32_t pid : pids_) test::StopClient(static_cast<pid_t>(pid));
        WaitClientWatchersForTest();
        LogResetForTest();
        ResetConfigForTest();
        ResetPrefsForTest();
    }
    LaunchResult Launch(const std::string& login, const std::string& ticket) {
        LaunchResult r = LaunchAndDrive(copy_, login, ticket);
        // A pid of 0 means nothing started, so only real pids are kept for TearDown to stop.
        if (r.pid) pids_.push_back(r.pid);
        return r;
    }
    uint32_t Spawn() {
        unsigned long err = 0;
        // Starts Client.exe directly with kClientArg and the copy folder as working directory,
        // without going through LaunchAndDrive.
        uint32_t pid = SpawnClient(JoinPath(copy_, L"Client.exe"), {kClientArg}, copy_, {}, err);
        if (pid) pids_.push_back(pid);
        return pid;
    }
    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    test::TempDir dir_, data_;
    std::wstring copy_;
    std::vector<uint32_t> pids_;
};

TEST_F(ClientStartTest, StartsTheClientWithItsArgumentInTheCopyFolder) {
    // DISPLAY is removed so the launch runs without a desktop.
    ScopedEnv noDisplay("DISPLAY", std::nullopt);
    for (bool dpiFix : {false, true}) {
        SCOPED_TRACE(dpiFix ? "dpi_fix on" : "dpi_fix off");
        // The event file is removed so each pass reads only its own client's events.
        RemoveFile(JoinPath(copy_, L"fake_client.txt"));
        UserPrefs().dpiFix = dpiFix;
        LaunchResult r = Launch("demo@draskel.example", "t1");
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_FALSE(r.driven);  // drive_login is off by default
        EXPECT_EQ(r.message, "");
        std::string start = WaitFakeClientEvent(copy_, "start ");
        ASSERT_FALSE(start.empty());
        EXPECT_EQ(EventValue(start, "pid"), std::to_string(r.pid));
        // The client must get exactly this argument text and start in the copy folder.
        EXPECT_EQ(EventValue(start, "args"), "6907");
        EXPECT_EQ(EventValue(start, "cwd"), Narrow(copy_));
        // Waiting for the window event before scanning gives the fake client time to record its
        // environment line.
        WaitFakeClientEvent(copy_, "window ");
        std::string env;
        for (const auto& e : test::FakeClientEvents(copy_))
            if (e.rfind("env ", 0) == 0) env = e;
        // __COMPAT_LAYER=HIGHDPIAWARE reaches the child only when dpiFix is on, and the launcher's
        // own environment stays without it.
        EXPECT_EQ(env, dpiFix ? "env __COMPAT_LAYER=HIGHDPIAWARE" : "");
        // The switch is the child's alone.
        EXPECT_EQ(std::getenv("__COMPAT_LAYER"), nullptr);
        // The watchers are awaited first so every line they add is in the log before it is read.
        WaitClientWatchersForTest();
        std::string log = test::LogText();
        EXPECT_TRUE(Has(log, "клиент запущен pid=" + std::to_string(r.pid))) << log;
        EXPECT_EQ(Has(log, "клиент: совместимость HIGHDPIAWARE"), dpiFix) << log;
    }
}

// With the executable missing, the result has no pid and carries the user message, while the log
// keeps the spawn error number, 2 (no such file).
TEST_F(ClientStartTest, AMissingClientIsReportedAndLogged) {
    Cfg().clientExe = "Missing.exe";
    LaunchResult r = Launch("demo@draskel.example", "t1");
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.driven);
    EXPECT_EQ(r.pid, 0u);
    EXPECT_EQ(r.message, "не удалось запустить клиент");
    EXPECT_TRUE(Has(test::LogText(), "LaunchAndDrive: CreateProcess err=2")) << test::LogText();
}

// Driving is requested, but with no display the window is never found; the launch still counts as
// ok, just not driven, and no autologin line is logged.
TEST_F(ClientStartTest, DrivenLoginWithoutADesktopEndsWithoutTheWindow) {
    ScopedEnv noDisplay("DISPLAY", std::nullopt);
    Cfg().driveLogin = true;
    LaunchResult r = Launch("demo@draskel.example", "t1");
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.driven);
    EXPECT_EQ(r.message, "окно клиента не появилось");
    EXPECT_FALSE(Has(test::LogText(), "автологин подан"));
}

class ClientDeskTest : public ClientStartTest {
  protected:
    // The test stops early if the private display failed to start; dpy_ is the test's own
    // connection, used for root properties and keyboard state.
    void SetUp() override {
        ClientStartTest::SetUp();
        ASSERT_TRUE(display_.ok()) << display_.error();
        dpy_ = XOpenDisplay(nullptr);
        ASSERT_NE(dpy_, nullptr);
    }
    void TearDown() override {
        if (dpy_) XCloseDisplay(dpy_);
        ClientStartTest::TearDown();
    }
    // Window ids in the events are hex text.
    static unsigned long Id(const std::string& line) {
        return std::strtoul(EventValue(line, "id").c_str(), nullptr, 16);
    }
    ClientWindow WaitWindow(Desk* desk, uint32_t pid) {
        // Polls up to 200 times at 100 ms, about 20 seconds, and returns 0 if no window qualifies.
        for (int i = 0; i < 200; ++i) {
            if (ClientWindow w = FindClientWindow(desk, pid)) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    }
    std::vector<std::string> Events(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& e : test::FakeClientEvents(copy_))
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

    test::PrivateDisplay display_;
    Display* dpy_ = nullptr;
};

// The splash appears first and the real window 1500 ms later, so for a while only the splash
// exists.
TEST_F(ClientDeskTest, ASplashIsNotTakenForTheClientWindow) {
    ScopedEnv splash("DKL_FAKE_CLIENT_SPLASH", "1");
    ScopedEnv later("DKL_FAKE_CLIENT_WINDOW_DELAY_MS", "1500");
    uint32_t pid = Spawn();
    ASSERT_NE(pid, 0u);
    std::string splashLine = WaitFakeClientEvent(copy_, "splash ");
    ASSERT_FALSE(splashLine.empty());
    Desk* desk = DeskOpen();
    ASSERT_NE(desk, nullptr);
    // This check runs only while the real window has not shown yet, since a slow machine can reach
    // this line after the delay.
    if (Events("window ").empty()) {
        EXPECT_EQ(FindClientWindow(desk, pid), 0u);  // only the splash is up
    }
    std::string winLine = WaitFakeClientEvent(copy_, "window ");
    ASSERT_FALSE(winLine.empty());
    EXPECT_EQ(FindClientWindow(desk, pid), Id(winLine));
    // A different pid must not match the client's window.
    EXPECT_EQ(FindClientWindow(desk, pid + 100000), 0u);

    // With a window manager's client list, only listed windows count.
    Window root = DefaultRootWindow(dpy_);
    // Once the root has _NET_CLIENT_LIST, FindClientWindow considers only listed windows: with
    // just the splash listed nothing qualifies, and listing the real window brings it back.
    Atom list = XInternAtom(dpy_, "_NET_CLIENT_LIST", False);
    unsigned long only[1] = {Id(splashLine)};
    XChangeProperty(dpy_, root, list, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(only), 1);
    // XSync makes sure the property change reached the server before the search reads it.
    XSync(dpy_, False);
    EXPECT_EQ(FindClientWindow(desk, pid), 0u);
    unsigned long both[2] = {Id(splashLine), Id(winLine)};
    XChangeProperty(dpy_, root, list, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(both), 2);
    XSync(dpy_, False);
    EXPECT_EQ(FindClientWindow(desk, pid), Id(winLine));
    // The property is removed so the root is left as it was before DeskClose.
    XDeleteProperty(dpy_, root, list);
    XSync(dpy_, False);
    DeskClose(desk);
}

// The window comes 300 ms late; with driving off, the watcher only logs how long the window took,
// and the fake client records no click or form.
TEST_F(ClientDeskTest, WithoutDrivingTheWatcherLogsTheWindowAndNothingIsTyped) {
    ScopedEnv later("DKL_FAKE_CLIENT_WINDOW_DELAY_MS", "300");
    LaunchResult r = Launch("demo@draskel.example", "ticket-1");
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.driven);
    WaitClientWatchersForTest();
    std::string log = test::LogText();
    EXPECT_TRUE(Has(log, "клиент: окно через ")) << log;
    EXPECT_TRUE(Has(log, " мс после запуска")) << log;
    EXPECT_FALSE(Has(log, "окно не появилось"));
    EXPECT_TRUE(Events("click ").empty());
    EXPECT_TRUE(Events("form ").empty());
}

// Gives every letter key a second group with Cyrillic letters, the way a
// Russian layout does.
void AddCyrillicGroup(Display* dpy) {
    // Reads the core keymap for every keycode, per keysyms each, to find the letter keys.
    int minKc = 0, maxKc = 0, per = 0;
    XDisplayKeycodes(dpy, &minKc, &maxKc);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    for (int kc = minKc; kc <= maxKc; ++kc) {
        // Only the first keysym of each key is checked, so a key counts when its unshifted symbol
        // is a Latin a to z.
        KeySym ks = map[(kc - minKc) * per];
        if (ks < XK_a || ks > XK_z) continue;
        // Four keysyms: lower and upper Latin as group 1 (uppercase by the offset from XK_a to
        // XK_A), then two Cyrillic ones as group 2.
        KeySym syms[4] = {ks, ks - XK_a + XK_A, 0x6c1 + (ks - XK_a), 0x6e1 + (ks - XK_a)};
        XChangeKeyboardMapping(dpy, kc, 4, syms, 1);
    }
    XFree(map);
    // XSync puts the new mapping in place before any typing starts.
    XSync(dpy, False);
}

bool KeysymMapped(Display* dpy, KeySym wanted) {
    // Asks XKB for the key types and symbols of the core keyboard and scans each keycode's
    // symbols; the outer loop stops at the first key holding the wanted keysym.
    XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    bool found = false;
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc)
        for (int i = 0; i < XkbKeyNumSyms(xkb, kc); ++i)
            if (XkbKeySymsPtr(xkb, kc)[i] == wanted) found = true;
    XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
    return found;
}

// Typing must produce the same text with caps lock off or on and with the second layout group
// locked. After each pass the lock state, the group and the keyboard map must be as before.
TEST_F(ClientDeskTest, TypedTextArrivesWhateverCapsLockAndLayoutGroup) {
    struct Case {
        bool capsLock;
        bool cyrillicGroup;
    } cases[] = {{false, false}, {true, false}, {true, true}};
    // The text mixes cases, Cyrillic, digits and punctuation, so caps lock or the active group
    // would show in the result.
    const std::string text = "Demo.Игрок_7@Draskel.example";
    uint32_t pid = Spawn();
    ASSERT_NE(pid, 0u);
    Desk* desk = DeskOpen();
    ASSERT_NE(desk, nullptr);
    ClientWindow w = WaitWindow(desk, pid);
    ASSERT_NE(w, 0u);
    size_t forms = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.capsLock ? "caps" : "no caps") +
                     (c.cyrillicGroup ? ", group 2" : ""));
        if (c.cyrillicGroup) {
            AddCyrillicGroup(dpy_);
            // Group index 1 is the second group, the Cyrillic one just added.
            XkbLockGroup(dpy_, XkbUseCoreKbd, 1);
        }
        XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, c.capsLock ? LockMask : 0);
        XSync(dpy_, False);
        ForceForeground(desk, w);
        Click(desk, w, kLoginPoint);
        TypeString(desk, w, text);
        PressEnter(desk, w);
        std::vector<std::string> submitted;
        // Polls up to 200 times at 50 ms for one more form event than there have been passes so
        // far.
        for (int i = 0; i < 200 && submitted.size() <= forms; ++i) {
            submitted = Events("form ");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(submitted.size(), forms + 1);
        // Each pass types into the same field: it holds every pass's text.
        std::string all;
        for (size_t i = 0; i <= forms; ++i) all += text;
        EXPECT_EQ(EventValue(submitted.back(), "login"), all);
        EXPECT_EQ(EventValue(submitted.back(), "via"), "enter");
        ++forms;
        XkbStateRec st{};
        XkbGetState(dpy_, XkbUseCoreKbd, &st);
        // The caps lock state and the locked group this pass started with must be back after
        // typing.
        EXPECT_EQ((st.locked_mods & LockMask) != 0, c.capsLock);  // restored
        EXPECT_EQ(st.group, c.cyrillicGroup ? 1 : 0);
        EXPECT_FALSE(KeysymMapped(dpy_, 0x1000418));  // spare key for "И" given back
    }
    DeskClose(desk);
}

TEST_F(ClientDeskTest, DrivenLoginClicksAndTypesIntoTheScaledForm) {
    // Half the design size and a splash first: the design points must be
    // scaled, and the splash must not be taken for the client.
    ScopedEnv size("DKL_FAKE_CLIENT_SIZE", "533x300");
    ScopedEnv splash("DKL_FAKE_CLIENT_SPLASH", "1");
    ScopedEnv later("DKL_FAKE_CLIENT_WINDOW_DELAY_MS", "800");
    Cfg().driveLogin = true;
    Cfg().loginDelayMs = 1;
    const std::string ticket = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
    LaunchResult r = Launch("demo@draskel.example", ticket);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.driven);
    EXPECT_EQ(r.message, "");
    // Waits up to 10000 ms, since the window comes 800 ms late and follows a splash.
    std::string first = WaitFakeClientEvent(copy_, "form ", 10000);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(EventValue(first, "login"), "demo@draskel.example");
    EXPECT_EQ(EventValue(first, "passw"), ticket);
    EXPECT_EQ(EventValue(first, "via"), "button");
    std::vector<std::string> fields;
    for (const auto& c : Events("click ")) fields.push_back(EventValue(c, "field"));
    // Four clicks in order: the first lands on no field, then come the login field, the password
    // field and the enter button.
    EXPECT_EQ(fields, (std::vector<std::string>{"none", "login", "passw", "enter"}));
    // Enter follows the click on the button.
    std::vector<std::string> forms;
    // Pressing Enter after the button click yields a second form; this polls for up to about 5
    // seconds.
    for (int i = 0; i < 100 && forms.size() < 2; ++i) {
        forms = Events("form ");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(EventValue(forms[1], "via"), "enter");
    std::string log = test::LogText();
    EXPECT_TRUE(Has(log, "автологин подан в окно клиента (login=demo@draskel.example)")) << log;
    // The ticket, typed as the password, must never appear in the log, though the login may.
    EXPECT_FALSE(Has(log, ticket));
}

}  // namespace
}  // namespace dkl
