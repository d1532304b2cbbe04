// The launcher window on Win32: one borderless pop-up window of its own
// class, the monitor facts the scale needs and the other instance's window.
#include <windows.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gfx/bitmap.h"
#include "gfx/resources.h"
#include "gfx/win32_window.h"
#include "gfx/window.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

HINSTANCE g_inst = nullptr;
bool g_classReady = false;
HWND g_win = nullptr;
HICON g_icon = nullptr;
bool g_closeRequested = false;
// Client size cached from WM_SIZE. It keeps the last non-minimised size, because minimising
// reports 0 x 0.
int g_clientW = 0, g_clientH = 0;

// Converted once; the static string keeps the returned pointer valid for the whole process.
const wchar_t* ClassName() {
    static const std::wstring name = Widen(kWindowClass);
    return name.c_str();
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The UI library sees each message first; one it consumes returns 1 and skips the default
    // handling.
    if (GfxWndProcHandler(hwnd, msg, wParam, lParam)) return 1;
    switch (msg) {
        case WM_SIZE:
            if (wParam != SIZE_MINIMIZED) {
                g_clientW = LOWORD(lParam);
                g_clientH = HIWORD(lParam);
            }
            return 0;
        case WM_SYSCOMMAND:
            // The Alt menu would freeze the frame loop in its own modal loop.
            if ((wParam & 0xfff0) == SC_KEYMENU) return 0;
            break;
        // Only sets the flag. Skipping DefWindowProcW keeps the window from being destroyed, so
        // the main loop decides when to close.
        case WM_CLOSE:
            g_closeRequested = true;
            return 0;
        // Returns without PostQuitMessage, so destroying the window posts no WM_QUIT.
        case WM_DESTROY:
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The embedded 32-bit picture with alpha as an icon.
HICON MakeIcon() {
    BgraImage img;
    if (!DecodeBmpFile(EmbeddedResource(kResIcon), img)) return nullptr;
    BITMAPV5HEADER bi{};
    bi.bV5Size = sizeof(bi);
    bi.bV5Width = img.w;
    bi.bV5Height = -img.h;  // top-down rows, as decoded
    bi.bV5Planes = 1;
    bi.bV5BitCount = 32;
    bi.bV5Compression = BI_BITFIELDS;
    bi.bV5RedMask = 0x00FF0000;
    bi.bV5GreenMask = 0x0000FF00;
    bi.bV5BlueMask = 0x000000FF;
    bi.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC dc = GetDC(nullptr);
    HBITMAP color =
        CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, dc);
    // On failure the class gets a null icon.
    if (!color || !bits) return nullptr;
    std::memcpy(bits, img.px.data(), img.px.size());
    HBITMAP mask = CreateBitmap(img.w, img.h, 1, 1, nullptr);
    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmColor = color;
    ii.hbmMask = mask;
    HICON icon = CreateIconIndirect(&ii);
    // CreateIconIndirect copies both bitmaps, so they are deleted here.
    DeleteObject(color);
    if (mask) DeleteObject(mask);
    return icon;
}

// System-DPI awareness where the system offers it (also set in the manifest).
void MakeDpiAware() {
    // SetProcessDpiAwarenessContext is looked up at run time so the program still loads where
    // user32 lacks it; otherwise the older SetProcessDPIAware is used.
    HMODULE user = GetModuleHandleW(L"user32.dll");
    using SetCtx = BOOL(WINAPI*)(HANDLE);
    auto setCtx = reinterpret_cast<SetCtx>(
        reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDpiAwarenessContext")));
    // DPI_AWARENESS_CONTEXT_SYSTEM_AWARE
    if (setCtx && setCtx(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)))) return;
    SetProcessDPIAware();
}

HMONITOR MonitorAt(int x, int y) {
    POINT pt{x, y};
    // A point outside every screen falls back to the primary monitor.
    return MonitorFromPoint(pt, MONITOR_DEFAULTTOPRIMARY);
}

}  // namespace

// Repeated calls return true at once. The icon is made once and shared by the class, and a class
// that already exists counts as success.
bool WinPlatformInit() {
    if (g_classReady) return true;
    MakeDpiAware();
    g_inst = GetModuleHandleW(nullptr);
    if (!g_icon) g_icon = MakeIcon();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    // All windows of the class share one device context.
    wc.style = CS_CLASSDC;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = g_inst;
    wc.hIcon = g_icon;
    wc.hIconSm = g_icon;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = ClassName();
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        Log("окно: класс не зарегистрирован (%lu)", static_cast<unsigned long>(GetLastError()));
        return false;
    }
    g_classReady = true;
    return true;
}

bool WinCreate(int width, int height, int x, int y) {
    if (!g_classReady || g_win) return false;
    const std::wstring title = Widen(kWindowTitle);
    // Shown later by WinShow, in the way the start asks for.
    g_win = CreateWindowExW(0, ClassName(), title.c_str(), WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX,
                            x, y, width, height, nullptr, nullptr, g_inst, nullptr);
    if (!g_win) {
        Log("окно не создано (%lu)", static_cast<unsigned long>(GetLastError()));
        return false;
    }
    // Seeds the cached client size from the real client rectangle, so WinFramebufferSize is right
    // before any later WM_SIZE.
    RECT rc{};
    GetClientRect(g_win, &rc);
    g_clientW = rc.right - rc.left;
    g_clientH = rc.bottom - rc.top;
    g_closeRequested = false;
    return true;
}

// Unlike the X11 version, this unregisters the class, so WinPlatformInit must run again before
// another WinCreate.
void WinDestroy() {
    if (g_win) DestroyWindow(g_win);
    g_win = nullptr;
    if (g_classReady) UnregisterClassW(ClassName(), g_inst);
    g_classReady = false;
}

WinWindow* WinHandle() {
    return reinterpret_cast<WinWindow*>(g_win);
}

void WinShow(WinShowMode mode) {
    if (!g_win) return;
    switch (mode) {
        case WinShowMode::Normal:
            ShowWindow(g_win, SW_SHOW);
            SetForegroundWindow(g_win);
            break;
        case WinShowMode::NoActivate:
            ShowWindow(g_win, SW_SHOWNA);
            break;
        case WinShowMode::Minimized:
            ShowWindow(g_win, SW_SHOWMINNOACTIVE);
            break;
        case WinShowMode::Background:
            ShowWindow(g_win, SW_SHOWNA);
            // Moves the window to the bottom of the z-order without moving, sizing or activating
            // it.
            SetWindowPos(g_win, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            break;
    }
    // Paints at once if part of the window is invalid, rather than waiting for the message loop.
    UpdateWindow(g_win);
}

void WinMinimize() {
    if (g_win) ShowWindow(g_win, SW_MINIMIZE);
}

void WinRestore() {
    if (g_win) ShowWindow(g_win, SW_RESTORE);
}

void WinFocus() {
    if (!g_win) return;
    ShowWindow(g_win, SW_SHOW);
    BringWindowToTop(g_win);
    SetForegroundWindow(g_win);
}

bool WinIsMinimized() {
    return g_win && IsIconic(g_win);
}

bool WinIsFocused() {
    // Focus here means being the foreground window.
    return g_win && GetForegroundWindow() == g_win;
}

void WinSetRect(int x, int y, int width, int height) {
    if (g_win) SetWindowPos(g_win, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

WinRect WinGetRect() {
    WinRect r;
    RECT rc{};
    if (!g_win || !GetWindowRect(g_win, &rc)) return r;
    r.x = rc.left;
    r.y = rc.top;
    r.w = rc.right - rc.left;
    r.h = rc.bottom - rc.top;
    return r;
}

// Reads the cached size instead of asking the system; it stays 0 x 0 while the window is
// minimised.
void WinFramebufferSize(int& width, int& height) {
    width = height = 0;
    if (!g_win || IsIconic(g_win)) return;
    width = g_clientW;
    height = g_clientH;
}

void WinPollEvents() {
    MSG msg;
    // Drains the queue without blocking. WM_QUIT sets the close flag and is still dispatched.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) g_closeRequested = true;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

bool WinWaitEvents(double seconds) {
    // Rounded to milliseconds, so 0.0166 s waits 17 ms; a non-positive time gives 0, which returns
    // at once.
    const DWORD ms = seconds <= 0 ? 0 : DWORD(std::lround(seconds * 1000));
    // MWMO_INPUTAVAILABLE also wakes for input already queued. With no handles, WAIT_OBJECT_0
    // means input arrived, while a timeout gives WAIT_TIMEOUT. The queue is drained either way.
    const DWORD r = MsgWaitForMultipleObjectsEx(0, nullptr, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    WinPollEvents();
    return r == WAIT_OBJECT_0;
}

void WinStartDrag() {
    // The high bit of GetAsyncKeyState means the left button is down right now.
    if (!g_win || !(GetAsyncKeyState(VK_LBUTTON) & 0x8000)) return;
    // The system moves the window while the button stays down, as it does
    // for a caption.
    ReleaseCapture();
    SendMessageW(g_win, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

bool WinCloseRequested() {
    return g_closeRequested;
}

void WinRequestClose() {
    g_closeRequested = true;
}

WinRect WinWorkAreaAt(int x, int y) {
    WinRect r{0, 0, 1000, 666};
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    if (GetMonitorInfoW(MonitorAt(x, y), &mi)) {
        r.x = mi.rcWork.left;
        r.y = mi.rcWork.top;
        r.w = mi.rcWork.right - mi.rcWork.left;
        r.h = mi.rcWork.bottom - mi.rcWork.top;
    }
    return r;
}

// The screen's logical pixels per inch (system DPI) over 96.
float WinContentScaleAt(int, int) {
    HDC dc = GetDC(nullptr);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
    if (dc) ReleaseDC(nullptr, dc);
    return dpi > 0 ? float(dpi) / 96.0f : 1.0f;
}

int WinRefreshRate() {
    MONITORINFOEXW mi{};
    mi.cbSize = sizeof(mi);
    // Point (0,0) lies on the primary monitor, which is used until a window exists.
    HMONITOR mon = MonitorAt(0, 0);
    if (g_win) mon = MonitorFromWindow(g_win, MONITOR_DEFAULTTOPRIMARY);
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    if (GetMonitorInfoW(mon, &mi) &&
        EnumDisplaySettingsW(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm) &&
        dm.dmDisplayFrequency >= 20) {
        return int(dm.dmDisplayFrequency);
    }
    return 60;
}

bool WinActivateOther() {
    HWND w = nullptr;
    // With a null parent, FindWindowExW walks top-level windows of the class. It skips this
    // process's windows and leaves w null when none remain.
    while ((w = FindWindowExW(nullptr, w, ClassName(), nullptr)) != nullptr) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (w != g_win && pid != GetCurrentProcessId()) break;
    }
    if (!w) return false;
    // Restores a minimised window; otherwise it just shows it.
    ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(w);
    return true;
}

// Caps Lock from the toggle state; the layout as the English name of the
// input language of this thread ("Russian", "English").
WinKeyboard WinKeyboardState() {
    WinKeyboard k;
    k.capsLock = (GetKeyState(VK_CAPITAL) & 1) != 0;
    const HKL hkl = GetKeyboardLayout(0);
    // The low word of the layout handle is its language id, which becomes a locale with the
    // default sort order.
    const LCID lcid = MAKELCID(LOWORD(reinterpret_cast<uintptr_t>(hkl)), SORT_DEFAULT);
    wchar_t name[128] = {};
    // If the lookup fails the layout stays empty.
    if (GetLocaleInfoW(lcid, LOCALE_SENGLANGUAGE, name, 128) > 0) k.layout = Narrow(name);
    return k;
}

}  // namespace dkl
