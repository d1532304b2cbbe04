#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/files.h"
#include "util/log_sink.h"

namespace dkl {
namespace {
std::mutex g_logMu;
std::wstring g_logPath;
}  // namespace

void LogInit(const std::wstring& dir) {
    EnsureDir(dir);
    std::wstring path = JoinPath(dir, L"launcher.log");
    uint64_t size = 0, mtime = 0;
    if (FileSizeMtime(path, size, mtime) && size > 1048576ull)
        RenameReplace(path, path + L".1");
    std::lock_guard lk(g_logMu);
    g_logPath = path;
}

std::wstring LogPath() {
    std::lock_guard lk(g_logMu);
    return g_logPath;
}

void LogResetForTest() {
    std::lock_guard lk(g_logMu);
    g_logPath.clear();
}

void Log(const char* fmt, ...) {
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);

    LocalStamp t = NowLocal();
    char line[2200];
    int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s\r\n", t.year, t.month,
                          t.day, t.hour, t.minute, t.second, t.millis, msg);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;

    std::lock_guard lk(g_logMu);
    if (g_logPath.empty()) return;
    AppendLine(g_logPath, line, len);
}

}  // namespace dkl
