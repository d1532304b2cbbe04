// POSIX platform calls of the client start: posix_spawn with an argument
// vector, and the X11 window search and synthetic input. Window queries
// and focus changes go over XCB, whose errors come back to the caller (a
// window may vanish at any moment, and Xlib's error handler is shared with
// the launcher's own window); XTest input and the Xkb keyboard facts go
// over a separate Xlib connection.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <thread>

#include "game/client_start.h"
#include "util/files.h"

extern char** environ;

namespace dkl {

struct Desk {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t clientList = 0, wmPid = 0, activeWindow = 0;
    Display* dpy = nullptr;  // opened on the first synthetic input
};

namespace {

template <typename T>
struct FreeDel {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDel<T>>;

bool IsPeImage(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char mz[2] = {};
    bool pe = ::read(fd, mz, 2) == 2 && mz[0] == 'M' && mz[1] == 'Z';
    ::close(fd);
    return pe;
}

xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
    XcbPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : 0;
}

// A 32-bit property of the given type; empty when missing or the window is gone.
std::vector<uint32_t> Prop32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                             xcb_atom_t type) {
    std::vector<uint32_t> out;
    xcb_generic_error_t* err = nullptr;
    XcbPtr<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 4096), &err));
    std::free(err);
    if (!r || r->format != 32 || r->type != type) return out;
    auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
    int n = xcb_get_property_value_length(r.get()) / 4;
    out.assign(v, v + n);
    return out;
}

std::vector<xcb_window_t> Children(xcb_connection_t* c, xcb_window_t w) {
    std::vector<xcb_window_t> out;
    xcb_generic_error_t* err = nullptr;
    XcbPtr<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, w), &err));
    std::free(err);
    if (!r) return out;
    xcb_window_t* kids = xcb_query_tree_children(r.get());
    out.assign(kids, kids + xcb_query_tree_children_length(r.get()));
    return out;
}

bool Facts(Desk* d, xcb_window_t w, WindowFacts& f) {
    xcb_connection_t* c = d->c;
    xcb_generic_error_t* err = nullptr;
    XcbPtr<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), &err));
    std::free(err);
    err = nullptr;
    XcbPtr<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), &err));
    std::free(err);
    if (!a || !g) return false;
    std::vector<uint32_t> pid = Prop32(c, w, d->wmPid, XCB_ATOM_CARDINAL);
    std::vector<uint32_t> owner = Prop32(c, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW);
    f.pid = pid.empty() ? 0 : pid[0];
    f.visible = a->map_state == XCB_MAP_STATE_VIEWABLE;
    f.owned = !owner.empty() && owner[0] != 0;
    f.width = g->width;
    f.height = g->height;
    return true;
}

void Swallow(xcb_connection_t* c, xcb_void_cookie_t cookie) {
    std::free(xcb_request_check(c, cookie));
}

Display* Input(Desk* d) {
    if (!d->dpy) d->dpy = XOpenDisplay(nullptr);
    return d->dpy;
}

KeySym KeysymFor(uint32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
    return 0x01000000 | cp;
}

// Code points of UTF-8 text; a broken sequence yields U+FFFD.
std::vector<uint32_t> CodePoints(const std::string& s) {
    std::vector<uint32_t> out;
    std::wstring w = Widen(s);
    for (wchar_t ch : w) out.push_back(static_cast<uint32_t>(ch));
    return out;
}

struct KeyPlace {
    KeyCode code = 0;
    bool shift = false;
};

// Where the keysym sits in the keyboard's current group: level 1 plain,
// level 2 with Shift.
bool FindKey(XkbDescPtr xkb, int group, KeySym ks, KeyPlace& out) {
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        int groups = XkbKeyNumGroups(xkb, kc);
        if (groups <= 0) continue;
        int g = group % groups;
        int width = XkbKeyGroupWidth(xkb, kc, g);
        if (width > 0 && XkbKeySymEntry(xkb, kc, 0, g) == ks) {
            out = {static_cast<KeyCode>(kc), false};
            return true;
        }
        if (width > 1 && XkbKeySymEntry(xkb, kc, 1, g) == ks) {
            XkbKeyTypePtr type = XkbKeyKeyType(xkb, kc, g);
            for (int i = 0; i < type->map_count; ++i) {
                const XkbKTMapEntryRec& m = type->map[i];
                if (m.active && m.level == 1 && m.mods.mask == ShiftMask) {
                    out = {static_cast<KeyCode>(kc), true};
                    return true;
                }
            }
        }
    }
    return false;
}

void Tap(Display* dpy, KeyPlace k, KeyCode shiftCode) {
    if (k.shift && shiftCode) XTestFakeKeyEvent(dpy, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(dpy, k.code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, k.code, False, CurrentTime);
    if (k.shift && shiftCode) XTestFakeKeyEvent(dpy, shiftCode, False, CurrentTime);
    XSync(dpy, False);
}

void SetKeysym(Display* dpy, KeyCode kc, KeySym ks) {
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(dpy, kc, 2, syms, 1);
    XSync(dpy, False);
}

// Files from a channel carry no modes: a native client may arrive without
// its execute bits. It gets them wherever it is readable.
void MakeRunnable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) == 0)
        return;
    mode_t add = 0;
    if (st.st_mode & S_IRUSR) add |= S_IXUSR;
    if (st.st_mode & S_IRGRP) add |= S_IXGRP;
    if (st.st_mode & S_IROTH) add |= S_IXOTH;
    ::chmod(path.c_str(), st.st_mode | add);
}

}  // namespace

uint32_t SpawnClient(const std::wstring& exe, const std::vector<std::string>& args,
                     const std::wstring& workDir,
                     const std::vector<std::pair<std::string, std::string>>& extraEnv,
                     unsigned long& err) {
    std::string prog = Narrow(exe);
    std::string dir = Narrow(workDir);
    // A Windows client runs here through Wine, found on the PATH.
    bool pe = IsPeImage(prog);
    if (!pe) MakeRunnable(prog);
    std::vector<std::string> argvText;
    if (pe) argvText.push_back("wine");
    argvText.push_back(prog);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : extraEnv)
            if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
                entry[name.size()] == '=')
                replaced = true;
        if (!replaced) envText.emplace_back(entry);
    }
    for (const auto& [name, value] : extraEnv) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no inherited handles
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The client outlives the launcher and its terminal, like a program the
    // player started; it starts with no blocked or ignored signals whatever
    // the worker thread had.
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&reset, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &reset);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = pe ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data())
                : ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        err = static_cast<unsigned long>(rc);
        return 0;
    }
    return static_cast<uint32_t>(pid);
}

Desk* DeskOpen() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return nullptr;
    }
    auto* d = new Desk;
    d->c = c;
    d->root = it.data->root;
    d->clientList = Intern(c, "_NET_CLIENT_LIST");
    d->wmPid = Intern(c, "_NET_WM_PID");
    d->activeWindow = Intern(c, "_NET_ACTIVE_WINDOW");
    return d;
}

void DeskClose(Desk* desk) {
    if (!desk) return;
    if (desk->dpy) XCloseDisplay(desk->dpy);
    xcb_disconnect(desk->c);
    delete desk;
}

ClientWindow FindClientWindow(Desk* d, uint32_t pid) {
    if (!d) return 0;
    // A window manager lists the managed windows; without one (a bare X
    // server) the root's children are the top-level windows.
    std::vector<uint32_t> list = Prop32(d->c, d->root, d->clientList, XCB_ATOM_WINDOW);
    bool managed = !list.empty();
    if (!managed) {
        for (xcb_window_t w : Children(d->c, d->root)) list.push_back(w);
    }
    for (uint32_t w : list) {
        WindowFacts f;
        if (!Facts(d, w, f)) continue;
        if (AcceptClientWindow(f, pid)) return w;
        // A reparenting window manager without the list: look one level in.
        if (!managed && f.pid == 0 && f.visible) {
            for (xcb_window_t inner : Children(d->c, w)) {
                WindowFacts fi;
                if (Facts(d, inner, fi) && AcceptClientWindow(fi, pid)) return inner;
            }
        }
    }
    return 0;
}

void ForceForeground(Desk* d, ClientWindow w) {
    if (!d || !w) return;
    xcb_connection_t* c = d->c;
    auto win = static_cast<xcb_window_t>(w);
    xcb_generic_error_t* err = nullptr;
    XcbPtr<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, win), &err));
    std::free(err);
    if (!a) return;
    if (a->map_state != XCB_MAP_STATE_VIEWABLE) Swallow(c, xcb_map_window_checked(c, win));
    // Asks a window manager to restore and activate it; without one the
    // stacking and focus calls below do the work.
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = win;
    ev.type = d->activeWindow;
    ev.data.data32[0] = 2;  // request from a pager-like tool: honoured
    ev.data.data32[1] = XCB_CURRENT_TIME;
    Swallow(c, xcb_send_event_checked(
                   c, 0, d->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev)));
    uint32_t above = XCB_STACK_MODE_ABOVE;
    Swallow(c, xcb_configure_window_checked(c, win, XCB_CONFIG_WINDOW_STACK_MODE, &above));
    Swallow(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, win, XCB_CURRENT_TIME));
}

ClientArea ClientAreaOf(Desk* d, ClientWindow w) {
    ClientArea area;
    if (!d || !w) return area;
    xcb_connection_t* c = d->c;
    auto win = static_cast<xcb_window_t>(w);
    xcb_generic_error_t* err = nullptr;
    XcbPtr<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, win), &err));
    std::free(err);
    err = nullptr;
    XcbPtr<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, win, d->root, 0, 0), &err));
    std::free(err);
    if (!g || !t) return area;
    area.x = t->dst_x;
    area.y = t->dst_y;
    area.width = g->width;
    area.height = g->height;
    return area;
}

void Click(Desk* d, ClientWindow w, VPt p) {
    Display* dpy = d ? Input(d) : nullptr;
    if (!dpy || !w) return;
    int x = 0, y = 0;
    DesignToScreen(ClientAreaOf(d, w), p, x, y);
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
}

void TypeString(Desk* d, ClientWindow w, const std::string& text) {
    Display* dpy = d ? Input(d) : nullptr;
    if (!dpy || !w) return;
    // Key events are read through the keyboard's state, unlike posted
    // characters: Caps Lock would flip letter case, another layout group
    // would give other characters. Caps Lock is released for the typing;
    // characters the current group lacks go to spare keycodes.
    XkbStateRec st{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &st) != Success) st = XkbStateRec{};
    bool caps = (st.locked_mods & LockMask) != 0;
    if (caps) {
        XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
        XSync(dpy, False);
    }
    XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) {
        if (caps) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
        XSync(dpy, False);
        return;
    }
    KeyPlace shiftKey;
    FindKey(xkb, st.group, XK_Shift_L, shiftKey);
    std::vector<KeyCode> spare;
    for (int kc = xkb->max_key_code; kc >= xkb->min_key_code; --kc)
        if (XkbKeyNumGroups(xkb, kc) == 0) spare.push_back(static_cast<KeyCode>(kc));
    std::map<KeySym, KeyCode> assigned;
    size_t nextSpare = 0;
    auto restoreSpares = [&] {
        if (assigned.empty()) return;
        // Let the receiver translate the last keys before the map changes.
        ClientSleepMs(100);
        for (const auto& [ks, kc] : assigned) SetKeysym(dpy, kc, NoSymbol);
        assigned.clear();
        nextSpare = 0;
    };
    for (uint32_t cp : CodePoints(text)) {
        if (cp < 0x20 || cp == 0x7f) continue;
        KeySym ks = KeysymFor(cp);
        KeyPlace k;
        if (!FindKey(xkb, st.group, ks, k)) {
            auto it = assigned.find(ks);
            if (it != assigned.end()) {
                k.code = it->second;
            } else {
                if (nextSpare >= spare.size()) restoreSpares();
                if (nextSpare >= spare.size()) continue;  // no spare keycode at all
                k.code = spare[nextSpare++];
                assigned[ks] = k.code;
                SetKeysym(dpy, k.code, ks);
                ClientSleepMs(50);  // the receiver picks up the new map first
            }
        }
        Tap(dpy, k, shiftKey.code);
        ClientSleepMs(25);
    }
    restoreSpares();
    XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
    if (caps) XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask);
    XSync(dpy, False);
}

void PressEnter(Desk* d, ClientWindow w) {
    Display* dpy = d ? Input(d) : nullptr;
    if (!dpy || !w) return;
    KeyCode kc = XKeysymToKeycode(dpy, XK_Return);
    if (!kc) return;
    Tap(dpy, {kc, false}, 0);
}

void ClientSleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace dkl
