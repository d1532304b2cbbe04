// The crash handler on POSIX: a signal handler on an alternate stack that
// writes a small text dump (signal, registers, backtrace, memory map) and the
// marker, then lets the signal take the process down. Everything it does
// after installation is async-signal-safe: no allocation, no locks, no stdio.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dkl/build_settings.h"
#include "report/crash.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kPathCap = 4096;
constexpr size_t kAltStack = 256 * 1024;

std::atomic<int> g_once{0};
char g_crashDir[kPathCap];
char g_logPath[kPathCap];
long g_utcOffset = 0;        // seconds east of UTC at installation
void* g_altStack = nullptr;  // kept for the life of the process

// Appends text to a fixed buffer, cutting at its end.
struct Buf {
    char* p;
    size_t n, cap;
    void Put(const char* s) {
        while (*s && n + 1 < cap) p[n++] = *s++;
        p[n] = 0;
    }
    void Put(const char* s, size_t len) {
        for (size_t i = 0; i < len && n + 1 < cap; ++i) p[n++] = s[i];
        p[n] = 0;
    }
    void Dec(unsigned long v, int width = 0) {
        char t[24];
        int k = 0;
        do {
            t[k++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        while (k < width) t[k++] = '0';
        while (k > 0 && n + 1 < cap) p[n++] = t[--k];
        p[n] = 0;
    }
    void Hex(unsigned long v) {
        static const char kHex[] = "0123456789abcdef";
        Put("0x");
        for (int i = int(sizeof v * 2) - 1; i >= 0 && n + 1 < cap; --i)
            p[n++] = kHex[(v >> (i * 4)) & 0xF];
        p[n] = 0;
    }
};

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Civil date of a day count since 1970-01-01 (Howard Hinnant's algorithm).
void CivilFromDays(long z, int& y, int& m, int& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned long doe = static_cast<unsigned long>(z - era * 146097);
    const unsigned long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long yy = static_cast<long>(yoe) + era * 400;
    const unsigned long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned long mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yy + (m <= 2));
}

struct Stamp {
    int year, month, day, hour, minute, second, millis;
};

Stamp NowStamp() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const long local = long(ts.tv_sec) + g_utcOffset;
    long days = local / 86400, rem = local % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    Stamp s{};
    CivilFromDays(days, s.year, s.month, s.day);
    s.hour = int(rem / 3600);
    s.minute = int(rem / 60 % 60);
    s.second = int(rem % 60);
    s.millis = int(ts.tv_nsec / 1000000);
    return s;
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "?";
    }
}

void WriteRegisters(Buf& b, void* uctx) {
    if (!uctx) {
        b.Put("registers: unavailable\n");
        return;
    }
    const ucontext_t* uc = static_cast<const ucontext_t*>(uctx);
#if defined(__x86_64__)
    static const struct {
        const char* name;
        int reg;
    } kRegs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX},
                 {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
                 {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
                 {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                 {"r15", REG_R15}, {"efl", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
    b.Put("registers:\n");
    for (const auto& r : kRegs) {
        b.Put("  ");
        b.Put(r.name);
        b.Put(" ");
        b.Hex(static_cast<unsigned long>(uc->uc_mcontext.gregs[r.reg]));
        b.Put("\n");
    }
#elif defined(__aarch64__)
    b.Put("registers:\n");
    for (int i = 0; i < 31; ++i) {
        b.Put("  x");
        b.Dec(unsigned(i));
        b.Put(" ");
        b.Hex(uc->uc_mcontext.regs[i]);
        b.Put("\n");
    }
    b.Put("  sp ");
    b.Hex(uc->uc_mcontext.sp);
    b.Put("\n  pc ");
    b.Hex(uc->uc_mcontext.pc);
    b.Put("\n");
#else
    (void)uc;
    b.Put("registers: not recorded on this architecture\n");
#endif
}

// The memory map lets a developer turn the backtrace's addresses into
// functions despite address-space randomisation.
bool CopyMaps(int out) {
    int in = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (in < 0) return true;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        ssize_t r = ::read(in, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (!WriteAll(out, chunk, size_t(r))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok;
}

bool WriteDump(int fd, int sig, siginfo_t* info, void* uctx) {
    char text[8192];
    Buf b{text, 0, sizeof text};
    b.Put(kTextDumpHead);
    b.Put("version ");
    b.Put(build::kVersion);
    b.Put(" build ");
    b.Dec(unsigned(build::kBuildNumber));
    b.Put("\nsignal ");
    b.Dec(unsigned(sig));
    b.Put(" ");
    b.Put(SignalName(sig));
    if (info) {
        b.Put(" code ");
        if (info->si_code < 0) {
            b.Put("-");
            b.Dec(static_cast<unsigned long>(-long(info->si_code)));
        } else {
            b.Dec(static_cast<unsigned long>(info->si_code));
        }
        b.Put(" addr ");
        b.Hex(reinterpret_cast<unsigned long>(info->si_addr));
    }
    b.Put("\npid ");
    b.Dec(static_cast<unsigned long>(::getpid()));
    b.Put(" thread ");
    b.Dec(static_cast<unsigned long>(::syscall(SYS_gettid)));
    b.Put("\n");
    WriteRegisters(b, uctx);
    b.Put("backtrace:\n");
    if (!WriteAll(fd, text, b.n)) return false;
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    static const char kMaps[] = "maps:\n";
    if (!WriteAll(fd, kMaps, sizeof kMaps - 1)) return false;
    return CopyMaps(fd);
}

// pending.txt: the dump's path and the code, replaced in one rename.
void WriteMarker(const char* dumpPath, const char* code) {
    char tmp[kPathCap + 32], dst[kPathCap + 32];
    Buf t{tmp, 0, sizeof tmp}, d{dst, 0, sizeof dst};
    d.Put(g_crashDir);
    d.Put("/pending.txt");
    t.Put(dst);
    t.Put(".tmp");
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = WriteAll(fd, dumpPath, std::strlen(dumpPath)) && WriteAll(fd, "\n", 1) &&
              WriteAll(fd, code, 8) && WriteAll(fd, "\n", 1) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp, dst) != 0) ::unlink(tmp);
}

void WriteLogLine(const Stamp& s, const char* code, const char* dumpPath) {
    if (!g_logPath[0]) return;
    char line[kPathCap + 256];
    Buf b{line, 0, sizeof line};
    b.Dec(unsigned(s.year), 4);
    b.Put("-");
    b.Dec(unsigned(s.month), 2);
    b.Put("-");
    b.Dec(unsigned(s.day), 2);
    b.Put(" ");
    b.Dec(unsigned(s.hour), 2);
    b.Put(":");
    b.Dec(unsigned(s.minute), 2);
    b.Put(":");
    b.Dec(unsigned(s.second), 2);
    b.Put(".");
    b.Dec(unsigned(s.millis), 3);
    b.Put(" лаунчер упал (исключение ");
    b.Put(code);
    b.Put("), дамп: ");
    b.Put(dumpPath);
    b.Put("\r\n");
    int fd = ::open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    WriteAll(fd, line, b.n);
    ::close(fd);
}

void PassOn(int sig) {
    // Default action and the same signal again: it is delivered as soon as
    // the handler returns (a fault would also recur on its instruction).
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    ::raise(sig);
}

void CrashHandler(int sig, siginfo_t* info, void* uctx) {
    const int savedErrno = errno;
    // Only the first crash of the process is written; a crash inside this
    // handler or on a second thread meanwhile passes straight through.
    if (g_once.exchange(1) != 0) {
        PassOn(sig);
        errno = savedErrno;
        return;
    }
    ::mkdir(g_crashDir, 0700);
    const Stamp s = NowStamp();
    char name[64];
    FormatDumpName(name, s.year, s.month, s.day, s.hour, s.minute, s.second);
    char path[kPathCap + 64];
    Buf p{path, 0, sizeof path};
    p.Put(g_crashDir);
    p.Put("/");
    p.Put(name);

    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const bool ok = WriteDump(fd, sig, info, uctx) && ::fsync(fd) == 0;
        ::close(fd);
        if (ok) {
            char code[9];
            FormatCrashCode(code, static_cast<uint32_t>(sig));
            WriteMarker(path, code);
            WriteLogLine(s, code, path);
        } else {
            ::unlink(path);  // never leave half a dump behind
        }
    }
    PassOn(sig);
    errno = savedErrno;
}

void CopyPath(char* dst, const std::string& src) {
    const size_t n = src.size() < kPathCap - 1 ? src.size() : kPathCap - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

}  // namespace

void InstallCrashHandler() {
    static bool installed = false;
    if (installed) return;
    installed = true;

    CopyPath(g_crashDir, Narrow(CrashDir()));
    CopyPath(g_logPath, Narrow(LogPath()));
    // The handler cannot read the time-zone files; it adds this offset.
    const time_t now = ::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    g_utcOffset = tm.tm_gmtoff;
    // The first backtrace() loads the unwinder; do it now, not in the handler.
    void* warm[2];
    ::backtrace(warm, 2);

    // A stack overflow leaves no stack to run the handler on: give this
    // (the main) thread a spare one.
    stack_t ss{};
    g_altStack = std::malloc(kAltStack);
    ss.ss_sp = g_altStack;
    ss.ss_size = kAltStack;
    if (ss.ss_sp) ::sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = CrashHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace dkl
