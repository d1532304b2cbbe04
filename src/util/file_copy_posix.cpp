// Copying one file to a new name (seeding a game copy, refreshing a file)
// with the kernel's copy where the file system offers it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "util/files.h"

namespace dkl {
namespace {

bool CopyData(int in, int out, uint64_t size) {
    uint64_t left = size;
    // The kernel copies (or shares extents) without a trip through memory.
    while (left > 0) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= static_cast<uint64_t>(n);
    }
    if (left == 0) return true;
    // Fallback for file systems that refuse it: plain reads and writes.
    if (::lseek(in, static_cast<off_t>(size - left), SEEK_SET) < 0 ||
        ::lseek(out, static_cast<off_t>(size - left), SEEK_SET) < 0)
        return false;
    std::vector<char> buf(1 << 20);
    while (true) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        for (ssize_t done = 0; done < r;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(r - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

}  // namespace

bool CopyNewFile(const std::wstring& src, const std::wstring& dst) {
    std::string s = Narrow(src), d = Narrow(dst);
    int in = ::open(s.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    int out = ::open(d.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = CopyData(in, out, static_cast<uint64_t>(st.st_size));
    if (ok) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) ::unlink(d.c_str());  // never leave a partial copy behind
    return ok;
}

}  // namespace dkl
