// The launcher's one borderless top-level window and the few desktop facts
// the entry point needs (work area, content scale, another instance's window).
#pragma once

#include <string>

namespace dkl {

// The window as the code above the graphics layer sees it: an opaque handle.
struct WinWindow;

// Window class name another instance looks for.
inline constexpr const char* kWindowClass = "DKLauncherWnd";
inline constexpr const char* kWindowTitle = "Draskel";

struct WinRect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Opens the display connection (once per process). False: no display.
bool WinPlatformInit();
// Creates the borderless window with a GL 3 context made current, the
// launcher icon and the window class. The window stays hidden until WinShow.
bool WinCreate(int width, int height, int x, int y);
// Destroys the window (the display connection stays for the process).
void WinDestroy();
WinWindow* WinHandle();

enum class WinShowMode {
    Normal,      // shown and activated
    NoActivate,  // shown without taking the focus
    Minimized,   // shown minimised, not activated
    Background,  // shown at the bottom of the stacking order, not activated
};
void WinShow(WinShowMode mode);
void WinMinimize();
void WinRestore();
// Raises the window and asks for the input focus.
void WinFocus();
bool WinIsMinimized();
bool WinIsFocused();
void WinSetRect(int x, int y, int width, int height);
WinRect WinGetRect();
// Framebuffer size in pixels (0 x 0 while minimised on some systems).
void WinFramebufferSize(int& width, int& height);

// Handles every waiting event without blocking, then follows a title-bar drag.
void WinPollEvents();
// Sleeps until a window event arrives or the time is up, handling the
// events that arrived. True when an event ended the wait early.
bool WinWaitEvents(double seconds);
// Starts moving the window with the mouse: while the left button stays down
// the window follows the pointer (the title bar's drag zone calls this).
void WinStartDrag();
// The window system asked to close the window (or WinRequestClose was called).
bool WinCloseRequested();
void WinRequestClose();

// Work area (screen minus panels) and content scale (1.0 = 96 DPI) of the
// monitor that holds the point; the primary monitor when none does.
WinRect WinWorkAreaAt(int x, int y);
float WinContentScaleAt(int x, int y);
// Refresh rate of the monitor that holds the window; 60 when unknown.
int WinRefreshRate();

// The keyboard as the password hint needs it: Caps Lock, and the name of
// the active layout group ("Russian", "Russian (phonetic)", …; empty when
// unknown).
struct WinKeyboard {
    bool capsLock = false;
    std::string layout;
};
WinKeyboard WinKeyboardState();

// Finds another top-level window of kWindowClass (not this process's own),
// restores/shows it and brings it to the front. False when none was found.
// Needs WinPlatformInit (works before WinCreate).
bool WinActivateOther();

}  // namespace dkl
