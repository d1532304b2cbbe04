/*
 * Starts a copy's game client and then either signs it in by waiting for its window and sending
 * clicks and keystrokes, or leaves a background watcher that only logs when the window appears.
 * LaunchAndDrive builds a child-only environment, spawns the client and picks the path: Drive runs
 * on the calling thread, while Watch runs in g_watchers, which WaitClientWatchersForTest joins.
 * AcceptClientWindow decides which window is the client's, and DesignToScreen maps fixed design
 * points into its client area.
 */
#include "game/client_start.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "config/prefs.h"
#include "util/background.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

// 600 polls of 200 ms give the 120 s that Watch's give-up message states; Drive waits at most 150
// × 200 ms = 30 s.
constexpr int kWatchPolls = 600;
constexpr int kDrivePolls = 150;
constexpr int kPollMs = 200;
constexpr int kDefaultLoginDelayMs = 6000;

BackgroundGroup g_watchers;

// MulDiv: a * b / c rounded to nearest, halves away from zero.
int MulDivRound(int a, int b, int c) {
    // The product is taken in 64 bits so it cannot overflow int. Example a=590, b=1280, c=1066:
    // (755200 + 533) / 1066 = 708.
    long long num = static_cast<long long>(a) * b;
    long long half = c / 2;
    // Division truncates toward zero, so the negative branch subtracts half instead: a=-3, b=1,
    // c=2 gives (-3 - 1) / 2 = -2.
    return static_cast<int>(num >= 0 ? (num + half) / c : (num - half) / c);
}

void Watch(uint32_t pid, uint32_t startTick) {
    Desk* desk = DeskOpen();
    bool found = false;
    if (!desk) {
        Log("client: no display to watch for the window");
    } else {
        // Stopping background work ends the loop early and also suppresses the timeout message
        // below.
        for (int i = 0; i < kWatchPolls && !found && !BackgroundStopping(); ++i) {
            if (FindClientWindow(desk, pid)) {
                found = true;
                Log("клиент: окно через %lu мс после запуска",
                    static_cast<unsigned long>(TicksSince(startTick)));
            } else {
                ClientSleepMs(kPollMs);
            }
        }
        if (!found && !BackgroundStopping()) Log("клиент: окно не появилось за 120 с");
        DeskClose(desk);
    }
}

// Waits for the client's window and types login and ticket into its form.
void Drive(LaunchResult& r, const std::string& login, const std::string& ticket, int delayMs) {
    Desk* desk = DeskOpen();
    ClientWindow w = 0;
    // Without a desktop the window can never be found: no point polling.
    for (int i = 0; desk && i < kDrivePolls; ++i) {
        w = FindClientWindow(desk, r.pid);
        if (w) break;
        ClientSleepMs(kPollMs);
    }
    // Also reached with w still 0 when DeskOpen failed; the caller's r.ok stays true and only
    // driven stays false.
    if (!w) {
        r.message = "окно клиента не появилось";
        DeskClose(desk);
        return;
    }
    ClientSleepMs(delayMs > 0 ? delayMs : kDefaultLoginDelayMs);
    // Synthetic input goes to whatever is in front: bring the client back
    // before every burst.
    ForceForeground(desk, w);
    ClientSleepMs(500);
    ForceForeground(desk, w);
    // Each field is clicked before typing because TypeString writes into whatever has focus; the
    // form then gets both a click at kEnterPoint and an Enter press.
    Click(desk, w, kFocusPoint);
    ClientSleepMs(1400);
    ForceForeground(desk, w);
    Click(desk, w, kLoginPoint);
    ClientSleepMs(300);
    TypeString(desk, w, login);
    ClientSleepMs(250);
    Click(desk, w, kPasswordPoint);
    ClientSleepMs(300);
    TypeString(desk, w, ticket);
    ClientSleepMs(250);
    Click(desk, w, kEnterPoint);
    ClientSleepMs(200);
    PressEnter(desk, w);
    r.driven = true;
    Log("автологин подан в окно клиента (login=%s)", login.c_str());
    DeskClose(desk);
}

}  // namespace

// pid != 0 also rejects windows whose owning process is unknown, even when the caller passes 0.
bool AcceptClientWindow(const WindowFacts& w, uint32_t pid) {
    return w.pid == pid && pid != 0 && w.visible && !w.owned && w.width >= kClientMinWindow &&
           w.height >= kClientMinWindow;
}

void DesignToScreen(const ClientArea& area, VPt p, int& x, int& y) {
    int w = area.width > 0 ? area.width : kClientDesignW;
    int h = area.height > 0 ? area.height : kClientDesignH;
    // Example: an area at (100, 50) sized 2132 x 1200 maps kLoginPoint (590, 276) to (100 + 1180,
    // 50 + 552) = (1280, 602).
    x = area.x + MulDivRound(p.x, w, kClientDesignW);
    y = area.y + MulDivRound(p.y, h, kClientDesignH);
}

LaunchResult LaunchAndDrive(const std::wstring& copyDir, const std::string& login,
                            const std::string& ticket) {
    LaunchResult r;
    const Config& cfg = Cfg();
    std::wstring exe = JoinPath(copyDir, Widen(cfg.clientExe));
    bool dpiFix = UserPrefs().dpiFix;
    // The compatibility switch is for the child only, never the launcher's
    // own environment (other threads read it).
    std::vector<std::pair<std::string, std::string>> env;
    if (dpiFix) env.emplace_back("__COMPAT_LAYER", "HIGHDPIAWARE");
    unsigned long err = 0;
    uint32_t startTick = TickCount();
    uint32_t pid = SpawnClient(exe, {kClientArg}, copyDir, env, err);
    if (pid == 0) {
        r.message = "не удалось запустить клиент";
        Log("LaunchAndDrive: CreateProcess err=%lu", err);
        return r;
    }
    if (dpiFix) Log("клиент: совместимость HIGHDPIAWARE");
    r.ok = true;
    r.pid = pid;
    Log("клиент запущен pid=%lu", static_cast<unsigned long>(pid));
    // With no ticket there is nothing to type, so the watcher path is taken even when driveLogin
    // is on.
    if (cfg.driveLogin && !ticket.empty()) {
        Drive(r, login, ticket, cfg.loginDelayMs);
        return r;
    }
    // pid and startTick are captured by value because the task runs after this call returns.
    g_watchers.Start([pid, startTick] {
        RunGuarded("клиент", [pid, startTick] { Watch(pid, startTick); });
    });
    return r;
}

void WaitClientWatchersForTest() {
    g_watchers.Wait();
}

}  // namespace dkl
