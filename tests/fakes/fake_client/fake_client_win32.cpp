// The fake game client as a Windows program, for the Windows launcher and
// for a Linux player's Wine. It behaves like the Linux one: reads
// Game\ClientConfig.xml in its working folder, sends its login request to
// the login service named there, shows a window with a small login form
// that takes posted characters, stays up, and exits with a chosen code.
// Everything it sees goes into fake_client.txt beside the executable, in
// the same "<event> key=value ..." lines.
//
// Environment (all optional): DKL_FAKE_CLIENT_LOGIN ("start" or "form"),
// DKL_FAKE_CLIENT_USER, DKL_FAKE_CLIENT_PASSWORD, DKL_FAKE_CLIENT_EXIT_CODE,
// DKL_FAKE_CLIENT_EXIT_AFTER_MS, as the Linux one reads them. It also exits
// when its window is closed or a file fake_client.quit appears beside it.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fake_client_common.h"

namespace {

// Identifier of the 100 ms timer that main sets on the window and WM_TIMER handles.
constexpr UINT_PTR kTimer = 1;

// Folder of the executable, with no trailing separator. Record, the quit file and the timer all
// build paths on it, so main sets it before the first Record.
std::wstring g_dir;
// Serializes Record, which runs both on the window thread and on the detached login thread.
std::mutex g_recMu;
ClientConfig g_cfg;
bool g_formLogin = false;
// Milliseconds after g_start at which the client ends itself; a negative value means it never
// does.
long g_exitAfter = -1;
// Exit code that main returns; a digit in the quit file overrides the value from the environment.
int g_code = 0;
DWORD g_start = 0;

// The login form as typed into through the window. A focus of -1 means no field takes characters
// until a click or a Tab picks one.
struct Form {
    std::wstring login, passw;
    int focus = -1;  // 0 login, 1 password
    // Set by the first submit that starts a login, so later submits are recorded but send nothing.
    bool sent = false;
} g_form;

// Works in two passes: the first call only measures the UTF-8 byte count, and the second fills a
// string of exactly that size.
std::string Utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// GetEnvironmentVariableA returns 0 when the variable is unset or empty, and returns the needed
// size when the value does not fit in 1024 bytes; both cases give def.
std::string Env(const char* name, const std::string& def = "") {
    char buf[1024];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    return n > 0 && n < sizeof buf ? std::string(buf, n) : def;
}

// Opens, appends and closes for every line, so each line is on disk at once and readable by others
// while the client runs. A file that cannot be opened loses the line without notice.
void Record(const std::string& line) {
    std::lock_guard lk(g_recMu);
    HANDLE f = CreateFileW((g_dir + L"\\fake_client.txt").c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\n";
    DWORD n = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(f);
}

// Appends the whole file to out. It returns false only when the file cannot be opened, so an
// existing empty file gives true and adds nothing.
bool ReadAll(const std::wstring& path, std::string& out) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(f);
    return true;
}

// Uses the platform's CNG MD5 provider. Whether or not the provider and hash open, the result is
// 32 lowercase hex digits.
std::string Md5Hex(const std::string& s) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE h = nullptr;
    unsigned char md[16] = {};
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) == 0) {
        if (BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) == 0) {
            BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())),
                           static_cast<ULONG>(s.size()), 0);
            BCryptFinishHash(h, md, sizeof md, 0);
            BCryptDestroyHash(h);
        }
        BCryptCloseAlgorithmProvider(alg, 0);
    }
    return Hex(md, sizeof md);
}

bool HttpGet(const std::string& host, const std::string& port, const std::string& target,
             int& status, std::string& body, std::string& error) {
    // Only the first resolved address is tried; there is no fallback to the others.
    addrinfo* res = ResolveTcp(host, port, error);
    if (!res) return false;
    SOCKET s = socket(res->ai_family, SOCK_STREAM, IPPROTO_TCP);
    bool connected =
        s != INVALID_SOCKET && connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) == 0;
    freeaddrinfo(res);
    if (!connected) {
        // The error carries the Winsock code, and it ends up in the record's "login error=" line.
        error = "connect: " + std::to_string(WSAGetLastError());
        if (s != INVALID_SOCKET) closesocket(s);
        return false;
    }
    // Each recv waits at most 20 seconds, so a silent server ends the read instead of blocking the
    // login thread forever.
    DWORD timeout = 20000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    const std::string req = HttpGetText(host, port, target);
    if (send(s, req.data(), static_cast<int>(req.size()), 0) != static_cast<int>(req.size())) {
        error = "send";
        closesocket(s);
        return false;
    }
    std::string reply;
    char buf[4096];
    int n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    closesocket(s);
    // An empty or headless reply is reported as "no reply", even when some bytes did arrive.
    if (!ParseHttpReply(reply, status, body)) {
        error = "no reply";
        return false;
    }
    return true;
}

// The window shows no login state; the record has it all.
void SetLoginState(const std::string&) {}

// Records the form on every submit. Only in form mode, and only once per run, does it start LogIn,
// on a detached thread so the window keeps handling messages while the request waits.
void Submit(const char* via) {
    std::string login = Utf8(g_form.login), passw = Utf8(g_form.passw);
    Record("form login=" + login + " passw=" + passw + " via=" + via);
    if (g_formLogin && !g_form.sent) {
        g_form.sent = true;
        std::thread(LogIn, g_cfg, login, passw).detach();
    }
}

void Paint(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    RECT rc;
    GetClientRect(w, &rc);
    // Maps design units to client pixels. In a 533-pixel-wide client, X(480) = 480 * 533 / 1066 =
    // 240. A zero-sized client counts as one pixel.
    auto X = [&](int dx) { return dx * std::max<LONG>(1, rc.right) / kDesignW; };
    auto Y = [&](int dy) { return dy * std::max<LONG>(1, rc.bottom) / kDesignH; };
    HBRUSH back = CreateSolidBrush(RGB(0x30, 0x28, 0x20));
    FillRect(dc, &rc, back);
    DeleteObject(back);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xE0, 0xE0, 0xE0));
    TextOutW(dc, X(60), Y(60), L"Draskel - test game client", 26);
    auto field = [&](const Box& b, const std::wstring& text) {
        RECT r{X(b.l), Y(b.t), X(b.r), Y(b.b)};
        FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(LTGRAY_BRUSH)));
        TextOutW(dc, r.left + 4, r.top + 2, text.c_str(), static_cast<int>(text.size()));
    };
    field(kLoginBox, g_form.login);
    // The password is drawn as one asterisk per character typed.
    field(kPassBox, std::wstring(g_form.passw.size(), L'*'));
    field(kEnterBox, L"Enter");
    EndPaint(w, &ps);
}

LRESULT CALLBACK WndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_LBUTTONDOWN: {
            RECT rc;
            GetClientRect(w, &rc);
            // The inverse of Paint's mapping: a click at pixel 240 of 533 gives 240 * 1066 / 533 =
            // 480, which lies inside kLoginBox. The short cast keeps points left of or above the
            // client negative, and the max avoids dividing by zero.
            int dx = static_cast<short>(LOWORD(lp)) * kDesignW / std::max<LONG>(1, rc.right);
            int dy = static_cast<short>(HIWORD(lp)) * kDesignH / std::max<LONG>(1, rc.bottom);
            bool submit = false;
            const char* field = ClickForm(g_form, dx, dy, submit);
            Record("click x=" + std::to_string(dx) + " y=" + std::to_string(dy) +
                   " field=" + field);
            if (submit) Submit("button");
            // Repaints whole, so a focus change or a cleared field shows at once.
            InvalidateRect(w, nullptr, FALSE);
            return 0;
        }
        // Enter submits from here, whatever field has focus, even none.
        case WM_KEYDOWN:
            if (wp == VK_RETURN) Submit("enter");
            return 0;
        case WM_CHAR: {
            // Enter comes as its key; Tab moves between the fields.
            if (wp == L'\r') return 0;
            if (wp == L'\t') {
                // Tab from no focus goes to the login field; after that it alternates between the
                // two fields.
                g_form.focus = g_form.focus == 0 ? 1 : 0;
                return 0;
            }
            // Characters typed before any field is focused are dropped.
            if (g_form.focus < 0) return 0;
            std::wstring& f = g_form.focus == 0 ? g_form.login : g_form.passw;
            // Backspace on an empty field does nothing.
            if (wp == L'\b') {
                if (!f.empty()) f.pop_back();
            } else {
                f.push_back(static_cast<wchar_t>(wp));
            }
            InvalidateRect(w, nullptr, FALSE);
            return 0;
        }
        // Checks every 100 ms, and the quit file wins over the deadline. A quit file holding "3"
        // sets the exit code to 3. Deleting the file keeps the next run from quitting at once. The
        // unsigned tick subtraction stays right across a GetTickCount wrap.
        case WM_TIMER: {
            std::wstring quit = g_dir + L"\\fake_client.quit";
            std::string text;
            if (ReadAll(quit, text)) {
                if (text.find_first_of("0123456789") != std::string::npos)
                    g_code = std::atoi(text.c_str());
                DeleteFileW(quit.c_str());
                DestroyWindow(w);
            } else if (g_exitAfter >= 0 && GetTickCount() - g_start >= DWORD(g_exitAfter)) {
                DestroyWindow(w);
            }
            return 0;
        }
        case WM_PAINT:
            Paint(w);
            return 0;
        // Only a user close writes "closed"; the quit file and the deadline destroy the window
        // without that line.
        case WM_CLOSE:
            Record("closed");
            DestroyWindow(w);
            return 0;
        case WM_DESTROY:
            // The posted quit makes GetMessageW return 0, which ends main's message loop.
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(w, msg, wp, lp);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Taken first, so DKL_FAKE_CLIENT_EXIT_AFTER_MS counts from process start.
    g_start = GetTickCount();
    wchar_t self[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    g_dir = self;
    // Cuts the executable's name off at the last backslash or slash.
    g_dir = g_dir.substr(0, g_dir.find_last_of(L"\\/"));
    wchar_t cwd[MAX_PATH * 2] = {};
    GetCurrentDirectoryW(MAX_PATH * 2, cwd);
    std::string args;
    // Arguments are joined with single spaces; any original quoting is not kept.
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    Record("start pid=" + std::to_string(GetCurrentProcessId()) + " cwd=" + Utf8(cwd) +
           " args=" + args);
    std::string compat = Env("__COMPAT_LAYER");
    // Recorded only when a compatibility layer is set for the process.
    if (!compat.empty()) Record("env __COMPAT_LAYER=" + compat);

    WSADATA wsa;
    // Winsock must be started before any login thread resolves or connects.
    WSAStartup(MAKEWORD(2, 2), &wsa);
    std::string text;
    // The path is relative, so it resolves against the working folder, not against g_dir.
    g_cfg.read = ReadAll(L"Game\\ClientConfig.xml", text);
    if (g_cfg.read) {
        ParseClientConfig(text, g_cfg);
        Record("config login=" + g_cfg.loginHost + ":" + g_cfg.loginPort +
               " address=" + g_cfg.gameAddress);
    } else {
        Record("config error=Game/ClientConfig.xml not readable");
    }
    // When the variable is unset, atol of the default "-1" gives no deadline.
    g_exitAfter = std::atol(Env("DKL_FAKE_CLIENT_EXIT_AFTER_MS", "-1").c_str());
    g_code = std::atoi(Env("DKL_FAKE_CLIENT_EXIT_CODE", "0").c_str());
    // Any value other than "form", including an unset variable, logs in at start.
    g_formLogin = Env("DKL_FAKE_CLIENT_LOGIN", "start") == "form";
    // The start-mode login begins before the window exists. The user comes from the environment
    // and defaults to empty; the password has a fixed default.
    if (!g_formLogin)
        std::thread(LogIn, g_cfg, Env("DKL_FAKE_CLIENT_USER"),
                    Env("DKL_FAKE_CLIENT_PASSWORD", "client-password"))
            .detach();

    WNDCLASSW wc{};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = L"DraskelFakeClient";
    RegisterClassW(&wc);
    // AdjustWindowRect grows the rectangle by the frame, so the client area starts at exactly the
    // design size and the design-to-pixel mapping begins at 1:1.
    RECT r{0, 0, kDesignW, kDesignH};
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    HWND w = CreateWindowExW(0, wc.lpszClassName, L"Draskel", WS_OVERLAPPEDWINDOW, 40, 40,
                             r.right - r.left, r.bottom - r.top, nullptr, nullptr, wc.hInstance,
                             nullptr);
    if (!w) {
        // No desktop: stay up all the same, ended by the same means.
        Record("window none");
        std::wstring quit = g_dir + L"\\fake_client.quit";
        // Makes the same checks as WM_TIMER, polled every 100 ms, since there is no window to
        // carry a timer.
        for (;;) {
            std::string q;
            if (ReadAll(quit, q)) {
                if (q.find_first_of("0123456789") != std::string::npos)
                    g_code = std::atoi(q.c_str());
                DeleteFileW(quit.c_str());
                break;
            }
            if (g_exitAfter >= 0 && GetTickCount() - g_start >= DWORD(g_exitAfter)) break;
            Sleep(100);
        }
    } else {
        ShowWindow(w, SW_SHOW);
        UpdateWindow(w);
        char id[64];
        // The window handle is printed in hex for the record line.
        std::snprintf(id, sizeof id, "0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(w)));
        Record(std::string("window id=") + id + " size=" + std::to_string(kDesignW) + "x" +
               std::to_string(kDesignH));
        // Drives the quit-file and deadline checks in WM_TIMER.
        SetTimer(w, kTimer, 100, nullptr);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    // Written on every way out, with the final code.
    Record("exit code=" + std::to_string(g_code));
    return g_code;
}
