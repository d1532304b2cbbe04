// POSIX facts of the game settings file: the desktop work area from X11,
// missing-file test, sleep.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "config/config.h"
#include "game/game_cfg.h"
#include "util/files.h"

namespace dkl {

bool SystemWorkArea(int& width, int& height) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    bool ok = false;
    Window root = DefaultRootWindow(d);
    Atom prop = XInternAtom(d, "_NET_WORKAREA", True);
    if (prop != None) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, root, prop, 0, 4, False, XA_CARDINAL, &type, &format, &n, &after,
                               &data) == Success &&
            data && format == 32 && n >= 4) {
            auto* v = reinterpret_cast<long*>(data);  // 32-bit items come as long
            width = static_cast<int>(v[2]);
            height = static_cast<int>(v[3]);
            ok = width > 0 && height > 0;
        }
        if (data) XFree(data);
    }
    if (!ok) {
        // No window manager publishes a work area: the whole screen is free.
        int scr = DefaultScreen(d);
        width = DisplayWidth(d, scr);
        height = DisplayHeight(d, scr);
        ok = width > 0 && height > 0;
    }
    XCloseDisplay(d);
    return ok;
}

bool GameCfgFileMissing(const std::wstring& path) {
    struct stat st {};
    if (::stat(Narrow(path).c_str(), &st) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

bool ClientUnderWine(const std::wstring& copyDir) {
    // The Windows build asks ntdll for wine_get_version; here a Windows
    // program ("MZ" image) can only run through Wine.
    std::FILE* f = std::fopen(Narrow(JoinPath(copyDir, Widen(Cfg().clientExe))).c_str(), "rbe");
    if (!f) return false;
    char mz[2] = {};
    bool pe = std::fread(mz, 1, 2, f) == 2 && mz[0] == 'M' && mz[1] == 'Z';
    std::fclose(f);
    return pe;
}

void GameCfgSleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace dkl
