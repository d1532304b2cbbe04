/*
 * Writes timestamped lines to one log file and limits how often a single format may repeat. Until
 * LogInit sets the path, and again after LogResetForTest, every line is dropped. LogInit sets
 * aside an oversized log as ".1", and LogV does the same whenever AppendLine reports a size past
 * kLogRunningLimit. LogLimited counts lines per format text in windows of one minute; once a new
 * window opens, it logs how many lines the last one dropped before writing its own.
 */
#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "util/files.h"
#include "util/log_sink.h"
#include "util/tick.h"

namespace dkl {
namespace {

// A log of 2 MiB found at start is moved to ".1"; one of 900 KiB is kept and appended to.
constexpr uint64_t kStartLimit = 1048576;
constexpr uint32_t kLimitWindowMs = 60000;

std::mutex g_logMu;
std::wstring g_logPath;

// One window of LogLimited per format text.
struct Window {
    uint32_t start = 0;
    unsigned used = 0;
    unsigned dropped = 0;
};
std::mutex g_limitMu;
std::map<std::string, Window> g_limits;  // keyed by format literals: bounded

void LogV(const char* fmt, va_list ap) {
    char msg[2048];
    std::vsnprintf(msg, sizeof msg, fmt, ap);

    LocalStamp t = NowLocal();
    char line[2200];
    int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s\r\n", t.year,
                          t.month, t.day, t.hour, t.minute, t.second, t.millis, msg);
    if (n < 0) return;
    // snprintf returns the length it would have needed, so an overlong message is cut to fit the
    // buffer.
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;

    std::lock_guard lk(g_logMu);
    if (g_logPath.empty()) return;
    // Rotation at start alone lets a flood fill the disk during one run.
    if (AppendLine(g_logPath, line, len) > kLogRunningLimit)
        RenameReplace(g_logPath, g_logPath + L".1");
}

// "authproxy: " of "authproxy: ...": the module prefix of a format, if any.
std::string PrefixOf(const std::string& fmt) {
    size_t colon = fmt.find(": ");
    // A colon farther in than 40 characters is not taken as a module prefix.
    if (colon == std::string::npos || colon > 40) return {};
    std::string p = fmt.substr(0, colon + 2);
    return p.find('%') == std::string::npos ? p : std::string();
}

}  // namespace

void LogInit(const std::wstring& dir) {
    EnsureDir(dir);
    std::wstring path = JoinPath(dir, L"launcher.log");
    uint64_t size = 0, mtime = 0;
    if (FileSizeMtime(path, size, mtime) && size > kStartLimit) RenameReplace(path, path + L".1");
    std::lock_guard lk(g_logMu);
    g_logPath = path;
}

std::wstring LogPath() {
    std::lock_guard lk(g_logMu);
    return g_logPath;
}

void LogResetForTest() {
    {
        std::lock_guard lk(g_logMu);
        g_logPath.clear();
    }
    std::lock_guard lk(g_limitMu);
    g_limits.clear();
}

void Log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogV(fmt, ap);
    va_end(ap);
}

void LogLimited(const char* fmt, ...) {
    const std::string key = fmt;
    unsigned dropped = 0;
    {
        std::lock_guard lk(g_limitMu);
        const uint32_t now = TickCount();
        auto [it, fresh] = g_limits.try_emplace(key);
        Window& w = it->second;
        // Unsigned subtraction keeps working across a tick wrap: a start of 4294967000 and a now
        // of 704 give 1000 ms.
        if (fresh || now - w.start >= kLimitWindowMs) {
            dropped = w.dropped;
            w = Window{now, 0, 0};
        }
        if (w.used >= kLogBurst) {
            ++w.dropped;
            return;
        }
        ++w.used;
    }
    // The summary goes through Log, so it is never limited itself.
    if (dropped) Log("%sпропущено похожих строк: %u", PrefixOf(key).c_str(), dropped);
    va_list ap;
    va_start(ap, fmt);
    LogV(fmt, ap);
    va_end(ap);
}

void LogThreadFailure(const char* what, const char* why) {
    Log("%s: фоновый поток прерван исключением: %s", what, why);
}

}  // namespace dkl
