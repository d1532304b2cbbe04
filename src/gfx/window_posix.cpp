// The launcher window on X11 through GLFW; X11 calls only where GLFW has no
// counterpart (stacking order, another process's window).
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gfx/bitmap.h"
#include "gfx/glfw_window.h"
#include "gfx/resources.h"
#include "gfx/window.h"
#include "util/log.h"

namespace dkl {
namespace {

// Set once by WinPlatformInit and never cleared, because WinDestroy leaves GLFW running; a later
// WinCreate reuses the same connection.
bool g_glfwUp = false;
// The only window. It is null before WinCreate and after WinDestroy, and every call that needs it
// then returns early or returns a default.
GLFWwindow* g_win = nullptr;
// Latched by OnClose, by WinPollEvents when GLFW's should-close flag is set, and by
// WinRequestClose. Only WinCreate clears it.
bool g_closeRequested = false;

// Drag state. WinStartDrag sets it, WinPollEvents follows the pointer and clears it once the left
// button is up, and WinDestroy clears it so a new window starts without a drag.
bool g_dragging = false;
double g_grabX = 0, g_grabY = 0;  // pointer position inside the window at the press

// Errors are only logged; a null text is logged as empty.
void OnGlfwError(int code, const char* text) { Log("glfw: %d %s", code, text ? text : ""); }

// Only records the request; the window stays open until the main loop reads WinCloseRequested and
// acts.
void OnClose(GLFWwindow*) { g_closeRequested = true; }

// The decoded picture is BGRA while GLFW wants RGBA, so bytes 0 and 2 of each pixel swap: B,G,R,A
// = 10,20,30,255 becomes 30,20,10,255. If decoding fails the window keeps its default icon.
void SetIcon(GLFWwindow* w) {
    BgraImage img;
    if (!DecodeBmpFile(EmbeddedResource(kResIcon), img)) return;
    std::vector<unsigned char> rgba(img.px.size());
    // The i + 3 bound stops at the last whole four-byte pixel.
    for (size_t i = 0; i + 3 < img.px.size(); i += 4) {
        rgba[i + 0] = img.px[i + 2];
        rgba[i + 1] = img.px[i + 1];
        rgba[i + 2] = img.px[i + 0];
        rgba[i + 3] = img.px[i + 3];
    }
    // The image points into rgba, which must stay alive until glfwSetWindowIcon returns.
    GLFWimage gi{img.w, img.h, rgba.data()};
    glfwSetWindowIcon(w, 1, &gi);
}

// Returns the first monitor whose current video mode rectangle holds the point, with the right and
// bottom edges excluded. A monitor at x 1920 that is 1920 wide holds x 1920 to 3839. Otherwise it
// returns the primary monitor.
GLFWmonitor* MonitorAt(int x, int y) {
    int count = 0;
    GLFWmonitor** mons = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        int mx = 0, my = 0;
        glfwGetMonitorPos(mons[i], &mx, &my);
        const GLFWvidmode* m = glfwGetVideoMode(mons[i]);
        if (m && x >= mx && y >= my && x < mx + m->width && y < my + m->height) return mons[i];
    }
    return glfwGetPrimaryMonitor();
}

// Reads a CARDINAL property of a window; false when it is absent.
bool CardinalProp(Display* d, Window w, Atom prop, unsigned long& value) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for one 32-bit item only. With format 32, Xlib hands back the items as longs in memory,
    // hence the unsigned long read below.
    if (XGetWindowProperty(d, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success ||
        !data) {
        return false;
    }
    bool ok = n >= 1 && format == 32;
    if (ok) value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return ok;
}

// Matches the class part of WM_CLASS, which WinCreate sets from kWindowClass through
// GLFW_X11_CLASS_NAME. Both hint strings are freed whatever the result.
bool IsLauncherWindow(Display* d, Window w) {
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return false;
    const bool match = hint.res_class && std::strcmp(hint.res_class, kWindowClass) == 0;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
}

// Depth-first search below root; window managers put client windows one or
// two levels down inside their frames.
Window FindOther(Display* d, Window parent, Window own, int depth) {
    Window root = 0, par = 0, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, parent, &root, &par, &kids, &n)) return 0;
    Window found = 0;
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    // XQueryTree lists children bottom to top, so counting down visits the topmost first, and the
    // loop stops at the first match. Recursion stops at depth 3, so windows up to four levels
    // below root are checked.
    for (unsigned int i = n; i-- > 0 && !found;) {  // top of the stack first
        const Window w = kids[i];
        if (w == own) continue;
        if (IsLauncherWindow(d, w)) {
            unsigned long pid = 0;
            // A launcher window that carries this process's own _NET_WM_PID is skipped; a match
            // with no PID property counts as another instance's window.
            if (CardinalProp(d, w, pidAtom, pid) && pid == unsigned(getpid())) continue;
            found = w;
        } else if (depth < 3) {
            found = FindOther(d, w, own, depth + 1);
        }
    }
    if (kids) XFree(kids);
    return found;
}

// The request goes to the root window with the substructure masks, where the window manager
// listens for _NET_ACTIVE_WINDOW.
void SendNetActive(Display* d, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager/tool: the window manager obeys
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
}

}  // namespace

// Repeated calls return true at once. The error callback is installed before glfwInit so that
// failures inside init are logged too.
bool WinPlatformInit() {
    if (g_glfwUp) return true;
    glfwSetErrorCallback(OnGlfwError);
    g_glfwUp = glfwInit() == GLFW_TRUE;
    return g_glfwUp;
}

bool WinCreate(int width, int height, int x, int y) {
    // Allows one window only: this fails before WinPlatformInit or while a window exists.
    if (!g_glfwUp || g_win) return false;
    // Resets the hints so none from an earlier window carry over.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    // With focus-on-show off, each WinShow mode decides focus itself; only Normal focuses
    // explicitly.
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RED_BITS, 8);
    glfwWindowHint(GLFW_GREEN_BITS, 8);
    glfwWindowHint(GLFW_BLUE_BITS, 8);
    glfwWindowHint(GLFW_DEPTH_BITS, 16);
    // Another instance's IsLauncherWindow looks for this class name.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, kWindowClass);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "dklauncher");
    g_win = glfwCreateWindow(width, height, kWindowTitle, nullptr, nullptr);
    if (!g_win) return false;
    // glfwCreateWindow takes no position, so the window is moved right after it is created.
    glfwSetWindowPos(g_win, x, y);
    glfwSetWindowCloseCallback(g_win, OnClose);
    SetIcon(g_win);
    // The GL context becomes current on the calling thread, so rendering must happen on that
    // thread.
    glfwMakeContextCurrent(g_win);
    // Clears a close request left over from an earlier window.
    g_closeRequested = false;
    return true;
}

void WinDestroy() {
    if (g_win) glfwDestroyWindow(g_win);
    g_win = nullptr;
    g_dragging = false;
    // GLFW stays initialised until the process ends: terminating it unloads
    // the GL driver, which leaves the driver's own allocations unaccounted
    // for (leak checkers report them) and buys nothing at exit.
}

WinWindow* WinHandle() {
    return reinterpret_cast<WinWindow*>(g_win);
}

void WinShow(WinShowMode mode) {
    if (!g_win) return;
    switch (mode) {
        case WinShowMode::Normal:
            glfwShowWindow(g_win);
            glfwFocusWindow(g_win);
            break;
        case WinShowMode::NoActivate:
            glfwShowWindow(g_win);
            break;
        case WinShowMode::Minimized:
            glfwShowWindow(g_win);
            glfwIconifyWindow(g_win);
            break;
        // GLFW has no call to lower a window, so Xlib is used here. XFlush sends the request now
        // rather than at the next event read.
        case WinShowMode::Background: {
            glfwShowWindow(g_win);
            Display* d = glfwGetX11Display();
            XLowerWindow(d, glfwGetX11Window(g_win));
            XFlush(d);
            break;
        }
    }
}

void WinMinimize() {
    if (g_win) glfwIconifyWindow(g_win);
}

void WinRestore() {
    if (g_win) glfwRestoreWindow(g_win);
}

void WinFocus() {
    if (!g_win) return;
    // Shows the window first so that a hidden window can be raised and focused.
    glfwShowWindow(g_win);
    Display* d = glfwGetX11Display();
    XRaiseWindow(d, glfwGetX11Window(g_win));
    glfwFocusWindow(g_win);
}

bool WinIsMinimized() { return g_win && glfwGetWindowAttrib(g_win, GLFW_ICONIFIED) != 0; }

bool WinIsFocused() { return g_win && glfwGetWindowAttrib(g_win, GLFW_FOCUSED) != 0; }

void WinSetRect(int x, int y, int width, int height) {
    if (!g_win) return;
    glfwSetWindowSize(g_win, width, height);
    glfwSetWindowPos(g_win, x, y);
}

WinRect WinGetRect() {
    WinRect r;
    if (!g_win) return r;
    glfwGetWindowPos(g_win, &r.x, &r.y);
    glfwGetWindowSize(g_win, &r.w, &r.h);
    return r;
}

void WinFramebufferSize(int& width, int& height) {
    width = height = 0;
    if (g_win) glfwGetFramebufferSize(g_win, &width, &height);
}

// Drag following lives here, so the window moves only as often as the loop polls.
void WinPollEvents() {
    if (!g_glfwUp) return;
    glfwPollEvents();
    if (g_win && glfwWindowShouldClose(g_win)) g_closeRequested = true;
    if (!g_dragging || !g_win) return;
    // Checked after the events are handled, so a release in this batch ends the drag before any
    // move.
    if (glfwGetMouseButton(g_win, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
        g_dragging = false;
        return;
    }
    // Keep the pointer on the spot of the window where the drag started.
    double cx = 0, cy = 0;
    glfwGetCursorPos(g_win, &cx, &cy);
    // Grabbed at (100,10) with the cursor now at (112.4,7.6) gives dx 12 and dy -2. The window
    // moves by that, which puts the pointer back at (100,10) inside it; moves under half a pixel
    // are skipped.
    const int dx = int(std::lround(cx - g_grabX));
    const int dy = int(std::lround(cy - g_grabY));
    if (dx != 0 || dy != 0) {
        int wx = 0, wy = 0;
        glfwGetWindowPos(g_win, &wx, &wy);
        glfwSetWindowPos(g_win, wx + dx, wy + dy);
    }
}

void WinStartDrag() {
    // Starts only while the left button is down, so the grab point is the pointer position during
    // the press.
    if (!g_win || glfwGetMouseButton(g_win, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) return;
    glfwGetCursorPos(g_win, &g_grabX, &g_grabY);
    g_dragging = true;
}

bool WinCloseRequested() { return g_closeRequested; }

void WinRequestClose() { g_closeRequested = true; }

WinRect WinWorkAreaAt(int x, int y) {
    // Used when GLFW is not up or no monitor is found; the size matches the background picture's
    // 1000 x 666.
    WinRect r{0, 0, 1000, 666};
    GLFWmonitor* m = g_glfwUp ? MonitorAt(x, y) : nullptr;
    if (m) glfwGetMonitorWorkarea(m, &r.x, &r.y, &r.w, &r.h);
    return r;
}

float WinContentScaleAt(int x, int y) {
    GLFWmonitor* m = g_glfwUp ? MonitorAt(x, y) : nullptr;
    float sx = 1.0f, sy = 1.0f;
    if (m) glfwGetMonitorContentScale(m, &sx, &sy);
    // A non-positive scale falls back to 1.0.
    return sx > 0 ? sx : 1.0f;
}

int WinRefreshRate() {
    if (!g_glfwUp) return 60;
    GLFWmonitor* m = glfwGetPrimaryMonitor();
    if (g_win) {
        const WinRect r = WinGetRect();
        // Uses the monitor that holds the window's centre. A window at (1920,100) of 800 x 600 is
        // checked at (2320,400). Rates under 20 count as unknown.
        m = MonitorAt(r.x + r.w / 2, r.y + r.h / 2);
    }
    const GLFWvidmode* mode = m ? glfwGetVideoMode(m) : nullptr;
    return mode && mode->refreshRate >= 20 ? mode->refreshRate : 60;
}

bool WinActivateOther() {
    if (!g_glfwUp) return false;
    Display* d = glfwGetX11Display();
    if (!d) return false;
    // Before WinCreate own is 0, so this process's windows are excluded only by their PID.
    const Window own = g_win ? glfwGetX11Window(g_win) : 0;
    const Window w = FindOther(d, DefaultRootWindow(d), own, 0);
    if (!w) return false;
    XMapRaised(d, w);  // also brings back a minimised window
    SendNetActive(d, w);
    XFlush(d);
    return true;
}

// GLFW does not say whether an event arrived, so elapsed time stands in for that. The result is
// true when the wait ended before 90% of the timeout; with 0.5 s, a return in under 0.45 s counts
// as woken by an event.
bool WinWaitEvents(double seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    glfwWaitEventsTimeout(seconds);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - t0;
    return waited.count() < seconds * 0.9;
}

// Caps Lock from the X keyboard state, the layout from the name of the
// active keyboard group.
WinKeyboard WinKeyboardState() {
    // Any failure returns the defaults gathered so far. Caps Lock is read from the locked
    // modifiers, not from the key being pressed.
    WinKeyboard k;
    Display* dpy = glfwGetX11Display();
    if (!dpy) return k;
    XkbStateRec st{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &st) != Success) return k;
    k.capsLock = (st.locked_mods & LockMask) != 0;
    XkbDescPtr desc = XkbAllocKeyboard();
    if (!desc) return k;
    // The group index is bounds-checked and a group with no name leaves the layout empty.
    if (XkbGetNames(dpy, XkbGroupNamesMask, desc) == Success && desc->names &&
        st.group < XkbNumKbdGroups && desc->names->groups[st.group] != None) {
        if (char* name = XGetAtomName(dpy, desc->names->groups[st.group])) {
            k.layout = name;
            XFree(name);
        }
    }
    // Frees the description together with all its components.
    XkbFreeKeyboard(desc, 0, True);
    return k;
}

}  // namespace dkl
