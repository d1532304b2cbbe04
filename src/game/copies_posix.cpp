// POSIX platform calls of the copies module: pidfd process handles, the
// /proc scan for a running client, and the user's shortcut folders.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "game/copies.h"
#include "util/files.h"
#include "util/strings.h"

namespace dkl {
namespace {

// An unset variable reads as empty, which callers treat as absent.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// readlink does not add a NUL, so the returned length bounds the copy. An error gives an empty
// string.
std::string ReadLink(const std::string& path) {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink(path.c_str(), buf, PATH_MAX);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// The first arguments of a process (its command line is NUL-separated).
std::vector<std::string> CmdlineArgs(const std::string& procDir, size_t maxArgs) {
    std::vector<std::string> args;
    int fd = ::open((procDir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return args;
    // A single read of up to 8192 bytes; an argument cut off before its NUL is dropped.
    char buf[8192];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return args;
    size_t start = 0;
    // Stops once maxArgs are taken. For example, "wine\0C:\\g\\c.exe\0" gives {"wine",
    // "C:\\g\\c.exe"}.
    for (size_t i = 0; i < static_cast<size_t>(n) && args.size() < maxArgs; ++i) {
        if (buf[i] == '\0') {
            args.emplace_back(buf + start, i - start);
            start = i + 1;
        }
    }
    return args;
}

bool LooksWindowsPath(const std::string& s) {
    // A backslash anywhere or a drive colon as the second character, as in "Z:/a".
    return s.find('\\') != std::string::npos || (s.size() >= 2 && s[1] == ':');
}

void Reap(int handle, ProcEnd* end) {
    siginfo_t si{};
    // WNOHANG returns at once. This consumes the child's status, so a later ProcessEnded call
    // cannot read the same end again.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle), &si,
                 WEXITED | WNOHANG) != 0)
        return;  // not our child: its end is not ours to read
    // si_pid 0 means no end has been reported yet, and end stays unknown.
    if (si.si_pid == 0 || !end) return;
    end->known = true;
    // Any other code (killed, dumped) carries the signal number in si_status.
    if (si.si_code == CLD_EXITED) {
        end->code = static_cast<uint32_t>(si.si_status);
    } else {
        end->signaled = true;
        end->signal = si.si_status;
    }
}

}  // namespace

int OpenProcessHandle(uint32_t pid) {
    if (pid == 0) return -1;
    // Fails with -1 when no such process exists or pidfd_open is unavailable.
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

void CloseProcessHandle(int handle) {
    if (handle >= 0) ::close(handle);
}

bool ProcessEnded(int handle, ProcEnd* end) {
    // A zero timeout makes the check non-blocking. A pidfd becomes readable once its process has
    // exited.
    pollfd p{handle, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    // Interrupted polls are retried above, so 0 here means still running.
    if (r == 0) return false;
    // Readable (or an error on the handle itself): the process is gone.
    Reap(handle, end);
    return true;
}

void TerminateProcessHandle(int handle) {
    if (handle < 0) return;
    ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
    // Blocks until the child is reaped. For a process that is not a child, waitid fails without
    // EINTR and the loop ends.
    siginfo_t si{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle), &si, WEXITED) != 0 &&
           errno == EINTR) {
    }
}

std::string UnixPathFromWine(const std::string& path) {
    if (path.size() >= 3 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/')) {
        std::string out = path.substr(2);
        for (char& c : out)
            if (c == '\\') c = '/';
        return out;
    }
    return path;
}

bool ProgramRunning(const std::wstring& programPath) {
    std::string want = Narrow(programPath);
    char real[PATH_MAX + 1];
    if (::realpath(want.c_str(), real)) want = real;
    DIR* d = ::opendir("/proc");
    if (!d) return false;
    bool found = false;
    static const char kDeleted[] = " (deleted)";
    while (!found) {
        dirent* e = ::readdir(d);
        if (!e) break;
        // Only numeric entries are processes; pids never begin with 0.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::string dir = std::string("/proc/") + e->d_name;
        // Empty for processes of other users, which then fall through to the command line test.
        std::string exe = ReadLink(dir + "/exe");
        // A client whose file was replaced under it still runs that copy.
        if (exe.size() > sizeof kDeleted - 1 && exe.ends_with(kDeleted))
            exe.resize(exe.size() - (sizeof kDeleted - 1));
        if (!exe.empty() && exe == want) {
            found = true;
            break;
        }
        // A Windows client under Wine shows its program in the command line.
        std::vector<std::string> args = CmdlineArgs(dir, 3);
        // For example, the basename "wine64-preloader" counts as a loader, compared
        // case-insensitively.
        bool wineLoader =
            !args.empty() &&
            StartsWith(AsciiLower(args[0].substr(args[0].find_last_of('/') + 1)), "wine");
        for (const auto& a : args) {
            // Windows-looking arguments match case-insensitively after the Z: mapping. A plain
            // Unix path counts only under a Wine loader and must match exactly.
            if (LooksWindowsPath(a) ? EqualsNoCaseAscii(UnixPathFromWine(a), want)
                                    : (wineLoader && a == want)) {
                found = true;
                break;
            }
        }
    }
    ::closedir(d);
    return found;
}

namespace {

std::string BaseName(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Arguments of a desktop entry's Exec value: blanks separate them, double
// quotes group, a backslash takes the next character literally.
std::vector<std::string> SplitExec(std::string_view value) {
    // For example, env "A=b c" wine /x gives {env, A=b c, wine, /x}. Empty quotes still give an
    // empty argument, because the opening quote sets inArg.
    std::vector<std::string> args;
    std::string cur;
    bool inArg = false, quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quoted) {
            if (c == '\\' && i + 1 < value.size()) {
                cur.push_back(value[++i]);
            } else if (c == '"') {
                quoted = false;
            } else {
                cur.push_back(c);
            }
        } else if (c == ' ' || c == '\t') {
            if (inArg) args.push_back(cur);
            cur.clear();
            inArg = false;
        } else if (c == '"') {
            quoted = inArg = true;
        } else if (c == '\\' && i + 1 < value.size()) {
            cur.push_back(value[++i]);
            inArg = true;
        } else {
            cur.push_back(c);
            inArg = true;
        }
    }
    if (inArg) args.push_back(cur);
    return args;
}

// The string-level escapes of a desktop entry value.
std::string UnescapeValue(std::string_view v) {
    // Decodes \s, \n, \t, \r and \\. Any other escape keeps its backslash so that SplitExec
    // applies the Exec-level quoting rules to it next.
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            switch (n) {
                case 's':
                    out.push_back(' ');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                default:
                    out.push_back('\\');
                    out.push_back(n);
            }
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

// The program a desktop entry starts: its Exec program, looking through
// "env VAR=…" and a Wine loader to the Windows program it runs.
std::string DesktopEntryTarget(const std::string& text) {
    std::string group, exec;
    size_t pos = 0;
    // The <= makes a last line without a newline count too; pos past the end stops the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = TrimWs(std::string_view(text).substr(
            pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            group = std::string(line);
            continue;
        }
        // Only keys inside the [Desktop Entry] group count, and the first Exec there is used.
        if (group != "[Desktop Entry]") continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || TrimWs(line.substr(0, eq)) != "Exec") continue;
        exec = UnescapeValue(TrimWs(line.substr(eq + 1)));
        break;
    }
    std::vector<std::string> args = SplitExec(exec);
    size_t i = 0;
    // Skips env and its VAR=value arguments. For example, env WINEPREFIX=/p wine Z:/g/c.exe gives
    // /g/c.exe.
    if (i < args.size() && BaseName(args[i]) == "env") {
        ++i;
        while (i < args.size() && args[i].find('=') != std::string::npos && args[i][0] != '/') ++i;
    }
    if (i < args.size()) {
        std::string b = AsciiLower(BaseName(args[i]));
        // The loader is skipped only when a program follows it; otherwise the loader is itself the
        // result.
        if ((b == "wine" || b == "wine64" || b == "wine-stable") && i + 1 < args.size()) ++i;
    }
    // Empty when there is no Exec line or it holds no arguments.
    return i < args.size() ? UnixPathFromWine(args[i]) : std::string();
}

}  // namespace

const char kShortcutExt[] = ".desktop";

// True whenever the file was read, even when no target was found.
bool ReadShortcutTarget(const std::wstring& path, std::string& target) {
    std::string text;
    if (!ReadFileAll(path, text)) return false;
    target = DesktopEntryTarget(text);
    return true;
}

std::vector<std::wstring> ShortcutFolders() {
    std::vector<std::wstring> out;
    std::string home = Env("HOME");
    // Without an absolute HOME no folders are returned, so nothing is cleaned up.
    if (home.empty() || home[0] != '/') return out;
    // The desktop as xdg-user-dir reports it: user-dirs.dirs, else ~/Desktop.
    std::string config = Env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and the default is used.
    if (config.empty() || config[0] != '/') config = home + "/.config";
    std::string desktop = home + "/Desktop";
    std::string text;
    if (ReadFileAll(Widen(config + "/user-dirs.dirs"), text)) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string_view line = TrimWs(
                std::string_view(text).substr(pos, nl == std::string::npos ? text.npos : nl - pos));
            pos = nl == std::string::npos ? text.size() : nl + 1;
            // A later XDG_DESKTOP_DIR line overrides an earlier one. Offset 16 is the length of
            // the prefix, and substr(5) turns "$HOME/Desktop" into "/Desktop". Relative values
            // leave ~/Desktop.
            if (!StartsWith(line, "XDG_DESKTOP_DIR=")) continue;
            std::string_view v = line.substr(16);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (StartsWith(v, "$HOME/"))
                desktop = home + std::string(v.substr(5));
            else if (StartsWith(v, "/"))
                desktop = std::string(v);
        }
    }
    out.push_back(Widen(desktop));
    std::string data = Env("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as is a relative XDG_CONFIG_HOME.
    if (data.empty() || data[0] != '/') data = home + "/.local/share";
    out.push_back(Widen(data + "/applications"));
    return out;
}

unsigned long LastSystemError() {
    return static_cast<unsigned long>(errno);
}

}  // namespace dkl
