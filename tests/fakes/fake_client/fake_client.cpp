// Stand-in for the game client, installed into test copies as the client
// executable. It reads Game/ClientConfig.xml in its working folder, sends
// its login request ("/uid.php?mode=login") to the login service named
// there, shows a window with a small login form, stays up, and exits with a
// chosen code. Everything it sees goes into fake_client.txt beside the
// executable, one "<event> key=value ..." line per event.
//
// Environment (all optional):
//   DKL_FAKE_CLIENT_LOGIN        "start" (default): log in at start with
//                                DKL_FAKE_CLIENT_USER / _PASSWORD;
//                                "form": log in when the form is submitted
//   DKL_FAKE_CLIENT_USER         login sent at start (default empty)
//   DKL_FAKE_CLIENT_PASSWORD     password sent at start ("client-password")
//   DKL_FAKE_CLIENT_SIZE         window size "WxH" (default 1066x600)
//   DKL_FAKE_CLIENT_SPLASH       "1": also show a 160x120 splash window
//   DKL_FAKE_CLIENT_WINDOW_DELAY_MS  show the main window this much later
//   DKL_FAKE_CLIENT_EXIT_CODE    exit code (default 0)
//   DKL_FAKE_CLIENT_EXIT_SIGNAL  end by raising this signal instead
//   DKL_FAKE_CLIENT_EXIT_AFTER_MS    exit by itself after this long
// It also exits when its window is closed, on SIGTERM/SIGINT, or when a
// file fake_client.quit appears beside it (its number, if any, is the code).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_client_common.h"

// The way it ends is the test's to choose: no leak report or sanitizer
// signal handler may replace it.
extern "C" const char* __asan_default_options() {
    // Turns off leak detection and the sanitizer's SEGV, abort, bus-error and FPE handlers, so a
    // raised signal ends the process with that same signal.
    return "detect_leaks=0:handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0";
}

namespace {

// Folder of the executable, set first in main. Record writes fake_client.txt there, and main looks
// for fake_client.quit there.
std::string g_dir;
// Keeps each Record call's open, write and close together, so lines from concurrent callers do not
// interleave.
std::mutex g_recMu;
// Set by the SIGTERM and SIGINT handler; the main loop checks it once per pass.
std::atomic<bool> g_stop{false};
// Starts true so the first pass draws. Expose events, input and SetLoginState set it, and the main
// loop clears it with exchange before drawing.
std::atomic<bool> g_dirty{true};
// Guards g_loginState, which SetLoginState writes and Draw reads.
std::mutex g_stateMu;
std::string g_loginState = "not logged in";

// An unset variable gives def, but a set and empty one gives an empty string, not def.
std::string Env(const char* name, const std::string& def = "") {
    const char* v = std::getenv(name);
    return v ? std::string(v) : def;
}

// Reopens the file in append mode for every line ("e" asks glibc for close-on-exec). fclose hands
// the line to the file before Record returns, even if the process raises a signal right after.
void Record(const std::string& line) {
    std::lock_guard lk(g_recMu);
    if (std::FILE* f = std::fopen((g_dir + "/fake_client.txt").c_str(), "ae")) {
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
    }
}

// ok tells whether the file opened; when it did not, the result is empty.
std::string ReadAll(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The path is relative to the working folder, so the client must be started from the folder that
// holds Game.
ClientConfig ReadClientConfig() {
    ClientConfig c;
    std::string text = ReadAll("Game/ClientConfig.xml", c.read);
    if (c.read) ParseClientConfig(text, c);
    return c;
}

// Returns Hex of the n digest bytes that EVP_Digest writes into md, which is 16 bytes for MD5.
std::string Md5Hex(const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
    return Hex(md, n);
}

bool HttpGet(const std::string& host, const std::string& port, const std::string& target,
             int& status, std::string& body, std::string& error) {
    addrinfo* res = ResolveTcp(host, port, error);
    if (!res) return false;
    // Only the first resolved address is tried, and the socket family follows it.
    int s = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = s >= 0 && ::connect(s, res->ai_addr, res->ai_addrlen) == 0;
    freeaddrinfo(res);
    if (!connected) {
        error = std::string("connect: ") + std::strerror(errno);
        if (s >= 0) ::close(s);
        return false;
    }
    // A 20-second receive timeout ends the read loop below if the server keeps the connection open
    // without sending.
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = HttpGetText(host, port, target);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A short send counts as a failure.
    if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        error = "send";
        ::close(s);
        return false;
    }
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    ::close(s);
    // The reply is read until end of stream or timeout, then parsed as a whole. status and body
    // are set only through ParseHttpReply.
    if (!ParseHttpReply(reply, status, body)) {
        error = "no reply";
        return false;
    }
    return true;
}

// Setting g_dirty makes the main loop redraw the status line on its next pass.
void SetLoginState(const std::string& s) {
    std::lock_guard lk(g_stateMu);
    g_loginState = s;
    g_dirty = true;
}

// Encodes cp as one to four UTF-8 bytes by range: 0x80 to 0x7FF take two bytes, 0x800 to 0xFFFF
// three, and larger values four. For example, é (0xE9) gives C3 A9.
void AppendUtf8(std::string& s, uint32_t cp) {
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Drops trailing continuation bytes (10xxxxxx) and then the lead byte, so one backspace removes
// one whole character.
void PopUtf8(std::string& s) {
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s.back());
        s.pop_back();
        if ((c & 0xC0) != 0x80) break;
    }
}

// Only sets the flag. The main loop notices it and ends normally, writing its exit line.
void OnSignal(int) {
    g_stop = true;
}

// Holds the text typed into the two fields. A focus of -1 means no field takes keys until a click
// or Tab. sent makes a form login happen only once.
struct Form {
    std::string login, passw;
    int focus = -1;  // 0 login, 1 password
    bool sent = false;
};

// Wraps one X11 connection with the main window and an optional splash. Open must succeed before
// Show, Pump and Draw do anything, and Close ends the connection.
class ClientWindow {
  public:
    bool Open(int w, int h, bool splash) {
        // With no reachable X server the display is null, so Open fails and main records "window
        // none".
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) return false;
        w_ = w;
        h_ = h;
        int scr = DefaultScreen(dpy_);
        Window root = RootWindow(dpy_, scr);
        // The window is created but not mapped; Show maps it later, after the chosen delay.
        win_ = XCreateSimpleWindow(dpy_, root, 40, 40, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 0, BlackPixel(dpy_, scr), 0x202830);
        Setup(win_, "Draskel");
        XSelectInput(dpy_, win_,
                     ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask);
        if (splash) {
            splash_ = XCreateSimpleWindow(dpy_, root, 600, 40, 160, 120, 0, BlackPixel(dpy_, scr),
                                          0x506070);
            Setup(splash_, "Draskel splash");
            // The splash is mapped at once and synced, so its id is recorded only after the server
            // has it.
            XMapWindow(dpy_, splash_);
            XSync(dpy_, False);
            char id[64];
            std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(splash_));
            Record(std::string("splash id=") + id);
        }
        gc_ = XCreateGC(dpy_, win_, 0, nullptr);
        XFlush(dpy_);
        return true;
    }
    void Show() {
        // Maps the window only once; later calls return at once.
        if (!dpy_ || shown_) return;
        XMapRaised(dpy_, win_);
        // XSync makes the server process the map before the window id is recorded.
        XSync(dpy_, False);
        shown_ = true;
        char id[64];
        std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(win_));
        Record(std::string("window id=") + id + " size=" + std::to_string(w_) + "x" +
               std::to_string(h_));
    }
    void Close() {
        if (!dpy_) return;
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
        dpy_ = nullptr;
    }
    // Connection descriptor that main polls; it is -1 without a display.
    int Fd() const { return dpy_ ? ConnectionNumber(dpy_) : -1; }

    // Handles waiting events; a submitted form is returned through submit.
    void Pump(Form& form, bool& submitted, std::string& via, bool& closed) {
        if (!dpy_) return;
        // XPending flushes output and counts queued events, so the loop empties the queue without
        // blocking.
        while (XPending(dpy_)) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            switch (ev.type) {
                case Expose:
                    g_dirty = true;
                    break;
                case ConfigureNotify:
                    if (ev.xconfigure.window == win_) {
                        // Tracks the main window's size, which click mapping and drawing both
                        // scale by.
                        w_ = ev.xconfigure.width;
                        h_ = ev.xconfigure.height;
                    }
                    break;
                case MappingNotify:
                    XRefreshKeyboardMapping(&ev.xmapping);
                    break;
                case ClientMessage:
                    // Only WM_DELETE_WINDOW closes the client; other client messages are ignored.
                    if (static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete_) closed = true;
                    break;
                case ButtonPress: {
                    if (ev.xbutton.window != win_ || ev.xbutton.button != 1) break;
                    // Converts the click from window pixels to design coordinates, and max guards
                    // against a zero size. With a window twice the design size, a click at 760,560
                    // maps to 380,280.
                    int dx = ev.xbutton.x * kDesignW / std::max(1, w_);
                    int dy = ev.xbutton.y * kDesignH / std::max(1, h_);
                    bool submit = false;
                    const char* field = ClickForm(form, dx, dy, submit);
                    if (submit) {
                        submitted = true;
                        via = "button";
                    }
                    Record("click x=" + std::to_string(dx) + " y=" + std::to_string(dy) +
                           " field=" + field);
                    // Takes keyboard focus so that keys typed after a click reach this window.
                    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
                    g_dirty = true;
                    break;
                }
                case KeyPress: {
                    char buf[32];
                    KeySym ks = NoSymbol;
                    XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
                    if (ks == XK_Return || ks == XK_KP_Enter) {
                        submitted = true;
                        via = "enter";
                    } else if (ks == XK_Tab) {
                        // Tab toggles between the two fields; from no focus it goes to the login
                        // field.
                        form.focus = form.focus == 0 ? 1 : 0;
                    } else if (form.focus >= 0) {
                        std::string& f = form.focus == 0 ? form.login : form.passw;
                        uint32_t cp = 0;
                        // Latin-1 keysyms equal their code points, and keysyms of 0x01000000 plus
                        // a code point carry any other Unicode character. Other keys, such as
                        // arrows, give 0 and add nothing.
                        if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff))
                            cp = static_cast<uint32_t>(ks);
                        else if ((ks & 0xff000000) == 0x01000000)
                            cp = static_cast<uint32_t>(ks & 0xffffff);
                        if (ks == XK_BackSpace)
                            PopUtf8(f);
                        else if (cp)
                            AppendUtf8(f, cp);
                    }
                    g_dirty = true;
                    break;
                }
                default:
                    break;
            }
        }
    }

    void Draw(const Form& form) {
        if (!dpy_ || !shown_) return;
        // Maps design coordinates to window pixels, the inverse of the scaling in Pump.
        auto X = [&](int dx) { return dx * w_ / kDesignW; };
        auto Y = [&](int dy) { return dy * h_ / kDesignH; };
        XSetForeground(dpy_, gc_, 0x202830);
        XFillRectangle(dpy_, win_, gc_, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
        XSetForeground(dpy_, gc_, 0xE0E0E0);
        Text(X(60), Y(80), "Draskel - test game client");
        Text(X(380), Y(281), "Login");
        Text(X(380), Y(312), "Password");
        Field(kLoginBox, form.login, form.focus == 0, X, Y);
        // Shows one asterisk per byte, so a two-byte character shows as two asterisks.
        Field(kPassBox, std::string(form.passw.size(), '*'), form.focus == 1, X, Y);
        XSetForeground(dpy_, gc_, 0x3070C0);
        XFillRectangle(dpy_, win_, gc_, X(kEnterBox.l), Y(kEnterBox.t),
                       static_cast<unsigned>(X(kEnterBox.r) - X(kEnterBox.l)),
                       static_cast<unsigned>(Y(kEnterBox.b) - Y(kEnterBox.t)));
        XSetForeground(dpy_, gc_, 0xFFFFFF);
        Text(X(kEnterBox.l) + 8, Y(kEnterBox.b) - 6, "Enter");
        std::string state;
        {
            std::lock_guard lk(g_stateMu);
            state = g_loginState;
        }
        XSetForeground(dpy_, gc_, 0x80FF80);
        Text(X(380), Y(400), "Status: " + state);
        XFlush(dpy_);
    }

  private:
    void Setup(Window w, const char* title) {
        XStoreName(dpy_, w, title);
        // _NET_WM_PID ties the window to this process, so the window can be matched to its process
        // id.
        Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", False);
        long pid = static_cast<long>(getpid());
        XChangeProperty(dpy_, w, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XClassHint hint{const_cast<char*>("draskel"), const_cast<char*>("Draskel")};
        XSetClassHint(dpy_, w, &hint);
        // Registering WM_DELETE_WINDOW makes the window manager send a ClientMessage on close,
        // which Pump turns into closed.
        wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(dpy_, w, &wmDelete_, 1);
    }
    void Text(int x, int y, const std::string& s) {
        XDrawString(dpy_, win_, gc_, x, y, s.c_str(), static_cast<int>(s.size()));
    }
    template <typename FX, typename FY>
    void Field(const Box& b, const std::string& text, bool focused, FX X, FY Y) {
        XSetForeground(dpy_, gc_, focused ? 0xF0F0F0 : 0xB0B0B0);
        XFillRectangle(dpy_, win_, gc_, X(b.l), Y(b.t), static_cast<unsigned>(X(b.r) - X(b.l)),
                       static_cast<unsigned>(Y(b.b) - Y(b.t)));
        XSetForeground(dpy_, gc_, 0x101010);
        Text(X(b.l) + 4, Y(b.b) - 6, text);
    }

    Display* dpy_ = nullptr;
    Window win_ = 0, splash_ = 0;
    GC gc_{};
    Atom wmDelete_ = 0;
    // Until Open and ConfigureNotify set them, both sizes are the design size.
    int w_ = kDesignW, h_ = kDesignH;
    bool shown_ = false;
};

std::string SelfDir() {
    char buf[PATH_MAX + 1];
    // readlink adds no terminator, so the string is built from the length n; on failure the folder
    // is ".".
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    std::string p = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(".");
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the first Record, which writes into this folder.
    g_dir = SelfDir();
    auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    char cwd[PATH_MAX + 1] = {};
    if (!getcwd(cwd, PATH_MAX)) cwd[0] = 0;
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    Record("start pid=" + std::to_string(getpid()) + " cwd=" + cwd + " args=" + args);
    if (const char* compat = std::getenv("__COMPAT_LAYER"))
        Record(std::string("env __COMPAT_LAYER=") + compat);

    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    ClientConfig cfg = ReadClientConfig();
    if (!cfg.read)
        Record("config error=Game/ClientConfig.xml not readable");
    else
        Record("config login=" + cfg.loginHost + ":" + cfg.loginPort +
               " address=" + cfg.gameAddress);

    int w = kDesignW, h = kDesignH;
    // sscanf leaves w and h at the design size when the text does not parse, and "800x" sets only
    // w.
    std::sscanf(Env("DKL_FAKE_CLIENT_SIZE", "1066x600").c_str(), "%dx%d", &w, &h);
    long showAt = std::atol(Env("DKL_FAKE_CLIENT_WINDOW_DELAY_MS", "0").c_str());
    // -1 means no timed exit, while 0 exits on the first pass.
    long exitAfter = std::atol(Env("DKL_FAKE_CLIENT_EXIT_AFTER_MS", "-1").c_str());
    int code = std::atoi(Env("DKL_FAKE_CLIENT_EXIT_CODE", "0").c_str());
    int sig = std::atoi(Env("DKL_FAKE_CLIENT_EXIT_SIGNAL", "0").c_str());
    bool formLogin = Env("DKL_FAKE_CLIENT_LOGIN", "start") == "form";

    ClientWindow win;
    // Without DISPLAY no connection is tried; win stays closed and its methods do nothing.
    bool haveWindow =
        !Env("DISPLAY").empty() && win.Open(w, h, Env("DKL_FAKE_CLIENT_SPLASH") == "1");
    if (!haveWindow) Record("window none");

    // In "start" mode the login runs at once on a detached thread, so the loop and the window do
    // not wait for the server.
    if (!formLogin) {
        std::thread(LogIn, cfg, Env("DKL_FAKE_CLIENT_USER"),
                    Env("DKL_FAKE_CLIENT_PASSWORD", "client-password"))
            .detach();
    }

    Form form;
    const std::string quitFile = g_dir + "/fake_client.quit";
    while (!g_stop) {
        // Show does nothing after its first call, so the window appears once the delay has passed.
        if (haveWindow && elapsedMs() >= showAt) win.Show();
        bool submitted = false, closed = false;
        std::string via;
        win.Pump(form, submitted, via, closed);
        if (submitted) {
            Record("form login=" + form.login + " passw=" + form.passw + " via=" + via);
            // Every submission is recorded, but only the first one starts a login.
            if (formLogin && !form.sent) {
                form.sent = true;
                std::thread(LogIn, cfg, form.login, form.passw).detach();
            }
        }
        if (closed) {
            Record("closed");
            break;
        }
        // exchange clears the flag and draws only if something changed since the last draw. Draw
        // does nothing before Show.
        if (g_dirty.exchange(false)) win.Draw(form);
        if (::access(quitFile.c_str(), F_OK) == 0) {
            bool ok = false;
            std::string text = ReadAll(quitFile, ok);
            // If the quit file holds any digit, atoi of its text becomes the exit code. atoi reads
            // only a leading number, so "abc7" gives 0.
            if (!text.empty() && text.find_first_of("0123456789") != std::string::npos)
                code = std::atoi(text.c_str());
            ::unlink(quitFile.c_str());
            break;
        }
        if (exitAfter >= 0 && elapsedMs() >= exitAfter) break;
        // Waits up to 100 ms for X events. With fd -1, poll ignores the entry and only times out.
        pollfd p{win.Fd(), POLLIN, 0};  // a negative fd only waits
        ::poll(&p, 1, 100);
    }
    // The display is closed before exit, including when ending by signal.
    win.Close();
    if (sig > 0) {
        Record("exit signal=" + std::to_string(sig));
        // Restores the default action first, so that SIGTERM or SIGINT ends the process instead of
        // reaching OnSignal.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    // Reached when no signal was chosen, or when raising it did not end the process.
    Record("exit code=" + std::to_string(code));
    return code;
}
