// Windows platform calls of the client start: CreateProcessW, the window
// search (EnumWindows), foreground, SendInput clicks and posted characters.
#include <windows.h>

#include <cwctype>
#include <string>
#include <vector>

#include "game/client_start.h"
#include "util/files.h"
#include "util/strings.h"

namespace dkl {

// No state of its own: the Windows desktop is always there.
struct Desk {};

namespace {

// The launcher's environment with extraEnv added or replaced, as a
// CREATE_UNICODE_ENVIRONMENT block; the launcher's own stays untouched.
std::vector<wchar_t> EnvironmentBlock(
    const std::vector<std::pair<std::string, std::string>>& extraEnv) {
    // The block is a run of NUL-terminated name=value strings closed by one more NUL; kept entries
    // come first, then every extraEnv pair.
    std::vector<wchar_t> block;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
            std::wstring entry(e);
            bool replaced = false;
            for (const auto& [name, value] : extraEnv) {
                std::wstring n = Widen(name);
                // Names match case-insensitively and only up to '=', so __COMPAT_LAYER drops an
                // inherited __compat_layer=... entry but keeps __COMPAT_LAYER2=...
                if (entry.size() > n.size() && entry[n.size()] == L'=' &&
                    _wcsnicmp(entry.c_str(), n.c_str(), n.size()) == 0)
                    replaced = true;
            }
            if (!replaced)
                block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
        }
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, value] : extraEnv) {
        std::wstring entry = Widen(name + "=" + value);
        block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
    }
    block.push_back(L'\0');
    // An empty result would be a single NUL; the second one keeps the double-NUL ending the block
    // needs.
    if (block.size() == 1) block.push_back(L'\0');
    return block;
}

struct Search {
    uint32_t pid;
    HWND found = nullptr;
};

// Returning FALSE stops EnumWindows at the first window AcceptClientWindow takes. When
// GetWindowRect fails the size stays 0, so the window is rejected.
BOOL CALLBACK EnumProc(HWND hwnd, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    WindowFacts f;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    f.pid = pid;
    f.visible = IsWindowVisible(hwnd) != FALSE;
    f.owned = GetWindow(hwnd, GW_OWNER) != nullptr;
    RECT r{};
    if (GetWindowRect(hwnd, &r)) {
        f.width = r.right - r.left;
        f.height = r.bottom - r.top;
    }
    if (!AcceptClientWindow(f, s->pid)) return TRUE;
    s->found = hwnd;
    return FALSE;
}

HWND H(ClientWindow w) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(w));
}

void PostKey(HWND w, UINT msg, WPARAM key) {
    PostMessageW(w, msg, key, 0);
}

}  // namespace

uint32_t SpawnClient(const std::wstring& exe, const std::vector<std::string>& args,
                     const std::wstring& workDir,
                     const std::vector<std::pair<std::string, std::string>>& extraEnv,
                     unsigned long& err) {
    // The executable path is quoted as the first token of the command line; each argument goes
    // through QuoteCommandArg.
    std::wstring cmd = L"\"" + exe + L"\"";
    for (const auto& a : args) cmd += L" " + QuoteCommandArg(Widen(a));
    std::vector<wchar_t> env = EnvironmentBlock(extraEnv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // FALSE keeps the child from inheriting handles; an empty workDir leaves the child in the
    // launcher's current directory.
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, env.data(),
                        workDir.empty() ? nullptr : workDir.c_str(), &si, &pi)) {
        err = GetLastError();
        return 0;
    }
    // The copies module opens its own handle for the exit code.
    CloseHandle(pi.hThread);
    // Only the pid leaves this call; both handles are closed here.
    CloseHandle(pi.hProcess);
    return pi.dwProcessId;
}

// Never null here, so Drive always polls for the window.
Desk* DeskOpen() {
    return new Desk;
}

void DeskClose(Desk* desk) {
    delete desk;
}

ClientWindow FindClientWindow(Desk* d, uint32_t pid) {
    if (!d) return 0;
    Search s{pid};
    EnumWindows(EnumProc, reinterpret_cast<LPARAM>(&s));
    return static_cast<ClientWindow>(reinterpret_cast<uintptr_t>(s.found));
}

void ForceForeground(Desk* d, ClientWindow cw) {
    HWND w = H(cw);
    if (!d || !w) return;
    if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
    // Windows only lets the foreground thread hand the foreground over:
    // borrow its input state for the calls.
    DWORD self = GetCurrentThreadId();
    HWND fg = GetForegroundWindow();
    DWORD other = fg ? GetWindowThreadProcessId(fg, nullptr) : 0;
    // Attaching only happens when another thread owns the foreground and the call succeeds, and it
    // is undone right after so the two input queues do not stay joined.
    bool attach = other != 0 && other != self && AttachThreadInput(self, other, TRUE);
    BringWindowToTop(w);
    SetForegroundWindow(w);
    SetActiveWindow(w);
    SetFocus(w);
    if (attach) AttachThreadInput(self, other, FALSE);
}

ClientArea ClientAreaOf(Desk* d, ClientWindow cw) {
    ClientArea area;
    HWND w = H(cw);
    if (!d || !w) return area;
    RECT r{};
    POINT origin{0, 0};
    // The client rectangle's origin (0, 0) is translated to screen coordinates, so the area
    // excludes the window's borders and title bar.
    if (!GetClientRect(w, &r) || !ClientToScreen(w, &origin)) return area;
    area.x = origin.x;
    area.y = origin.y;
    area.width = r.right - r.left;
    area.height = r.bottom - r.top;
    return area;
}

void Click(Desk* d, ClientWindow cw, VPt p) {
    if (!d || !cw) return;
    int x = 0, y = 0;
    DesignToScreen(ClientAreaOf(d, cw), p, x, y);
    int sw = GetSystemMetrics(SM_CXSCREEN);
    int sh = GetSystemMetrics(SM_CYSCREEN);
    // Falls back to 1920 x 1080 when the primary screen size cannot be read.
    if (sw <= 0) sw = 1920;
    if (sh <= 0) sh = 1080;
    INPUT in[3] = {};
    DWORD flags[3] = {MOUSEEVENTF_MOVE, MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP};
    for (int i = 0; i < 3; ++i) {
        in[i].type = INPUT_MOUSE;
        // Absolute input spans 0..65535 across the screen: x = 960 on a 1920-wide screen becomes
        // MulDiv(960, 65535, 1920), about 32768.
        in[i].mi.dx = MulDiv(x, 65535, sw);
        in[i].mi.dy = MulDiv(y, 65535, sh);
        in[i].mi.dwFlags = flags[i] | MOUSEEVENTF_ABSOLUTE;
    }
    // Move, press and release share one position and go in one SendInput batch.
    SendInput(3, in, sizeof(INPUT));
}

void TypeString(Desk* d, ClientWindow cw, const std::string& text) {
    HWND w = H(cw);
    if (!d || !w) return;
    // Posted characters do not pass through the keyboard state: Caps Lock
    // and the layout cannot change them.
    for (wchar_t unit : Widen(text)) {
        // Posted straight to the client's top-level window as UTF-16 units, so a character outside
        // the basic plane goes as two surrogate messages, 25 ms apart.
        PostMessageW(w, WM_CHAR, static_cast<WPARAM>(unit), 0);
        ClientSleepMs(25);
    }
}

void PressEnter(Desk* d, ClientWindow cw) {
    HWND w = H(cw);
    if (!d || !w) return;
    PostKey(w, WM_KEYDOWN, VK_RETURN);
    // Key down, character and key up are posted in that order, all with an lParam of 0.
    PostKey(w, WM_CHAR, VK_RETURN);
    PostKey(w, WM_KEYUP, VK_RETURN);
}

void ClientSleepMs(int ms) {
    // Negative durations are clamped to 0 before the conversion to DWORD.
    Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0);
}

}  // namespace dkl
