#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "util/files.h"
#include "util/log_sink.h"

namespace dkl {

LocalStamp NowLocal() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    ::localtime_r(&ts.tv_sec, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
            tm.tm_min,         tm.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

uint64_t AppendLine(const std::wstring& path, const char* data, size_t len) {
    // O_APPEND keeps whole lines even when another process appends too. The
    // log names the player's account: for the owner's eyes only.
    int fd = ::open(Narrow(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    while (len > 0) {
        ssize_t w = ::write(fd, data, len);
        if (w <= 0) break;
        data += w;
        len -= static_cast<size_t>(w);
    }
    struct stat st {};
    uint64_t size = len == 0 && ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    ::close(fd);
    return size;
}

}  // namespace dkl
