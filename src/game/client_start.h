// Starting a copy's game client and, when the configuration asks for it,
// signing it in by driving its window: clicks into its login form and the
// login and one-time ticket typed into it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dkl {

struct LaunchResult {
    bool ok = false;      // the client process was created
    bool driven = false;  // the login was typed into the client window
    uint32_t pid = 0;
    std::string message;  // for the status line; empty when nothing to say
};

// A point in the client's design space of 1066 x 600.
struct VPt {
    int x = 0;
    int y = 0;
};

inline constexpr int kClientDesignW = 1066;
inline constexpr int kClientDesignH = 600;
inline constexpr VPt kFocusPoint{169, 129};
inline constexpr VPt kLoginPoint{590, 276};
inline constexpr VPt kPasswordPoint{589, 307};
inline constexpr VPt kEnterPoint{654, 343};
// The client's only argument.
inline constexpr char kClientArg[] = "6907";
// Smallest window taken for the client's own (smaller ones are splashes).
inline constexpr int kClientMinWindow = 200;

// Starts the client of the copy with kClientArg in the copy folder. With
// "drive_login" on and a ticket, waits for its window and types login and
// ticket into it (blocking, several seconds); otherwise a detached watcher
// only logs when the window appears. Play worker.
LaunchResult LaunchAndDrive(const std::wstring& copyDir, const std::string& login,
                            const std::string& ticket);

// What the window search knows about one top-level window.
struct WindowFacts {
    uint32_t pid = 0;
    bool visible = false;
    bool owned = false;  // has an owner (transient-for) window
    int width = 0;
    int height = 0;
};
// The client's window: its process, visible, no owner, at least
// kClientMinWindow in both directions.
bool AcceptClientWindow(const WindowFacts& w, uint32_t pid);

// Client area of a window in screen pixels.
struct ClientArea {
    int x = 0, y = 0, width = 0, height = 0;
};
// Screen point of a design point, scaled to the client area (rounded to
// nearest; a zero size counts as the design size).
void DesignToScreen(const ClientArea& area, VPt p, int& x, int& y);

// Watchers started by LaunchAndDrive still polling (tests wait for 0).
void WaitClientWatchersForTest();

// Platform layer (client_start_posix.cpp).
// Starts exe with args in workDir, without a shell and without inherited
// handles; extraEnv is added to (or replaces in) the child's environment
// only. The process id, or 0 with err set.
uint32_t SpawnClient(const std::wstring& exe, const std::vector<std::string>& args,
                     const std::wstring& workDir,
                     const std::vector<std::pair<std::string, std::string>>& extraEnv,
                     unsigned long& err);

// A connection to the desktop for the window search and synthetic input;
// nullptr when there is no desktop.
struct Desk;
Desk* DeskOpen();
void DeskClose(Desk* desk);
// Window handle of the client (0 = none).
using ClientWindow = uint64_t;
// One pass over the top-level windows; the first one AcceptClientWindow
// takes, or 0.
ClientWindow FindClientWindow(Desk* desk, uint32_t pid);
// Restores, raises and focuses the window.
void ForceForeground(Desk* desk, ClientWindow w);
// Left click at the design point of the window's client area.
void Click(Desk* desk, ClientWindow w, VPt p);
// Types UTF-8 text into the focused window, 25 ms after each character.
void TypeString(Desk* desk, ClientWindow w, const std::string& text);
// Presses and releases Enter in the focused window.
void PressEnter(Desk* desk, ClientWindow w);
ClientArea ClientAreaOf(Desk* desk, ClientWindow w);
void ClientSleepMs(int ms);

}  // namespace dkl
