// POSIX side of the update module's platform layer.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "update/xz_io.h"
#include "util/files.h"

namespace dkl {

// The first mode character picks the path: 'w' or 'a' goes through OpenOwnFile, with append only
// for 'a', and the descriptor is wrapped by fdopen; any other mode, such as "rb", is a plain fopen
// of the narrowed path.
std::FILE* UpdOpenFile(const std::wstring& path, const char* mode) {
    if (mode[0] == 'w' || mode[0] == 'a') {
        long long fd = OpenOwnFile(path, mode[0] == 'a');
        if (fd < 0) return nullptr;
        std::FILE* f = ::fdopen(static_cast<int>(fd), mode);
        // No FILE owns the descriptor yet, so it is closed here or it would leak.
        if (!f) ::close(static_cast<int>(fd));
        return f;
    }
    // "e": close-on-exec, so spawned children never inherit our files.
    std::string m = std::string(mode) + "e";
    return std::fopen(Narrow(path).c_str(), m.c_str());
}

void UpdNoteWriteError(const std::wstring& path) {
    // errno still holds the failed call's code, so this has to run before any other call that
    // could change it.
    NoteDiskError(static_cast<unsigned long>(errno), path);
}

void UpdSetNewFileMode(const std::wstring& newFile, const std::wstring& target) {
    int fd = ::open(Narrow(newFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat old {};
    struct stat mine {};
    // lstat does not follow a link at target, so only a regular file there lends its low nine
    // permission bits; a link, a missing entry or any other kind falls through to the content
    // test.
    if (::lstat(Narrow(target).c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        ::fchmod(fd, old.st_mode & 0777);
    } else if (::fstat(fd, &mine) == 0) {
        // Example: a new script with mode 0640 gains (0640 & 0444) >> 2 = 0110, ending as 0750.
        // pread reads from offset 0 without moving the descriptor.
        char head[4] = {};
        ssize_t n = ::pread(fd, head, sizeof head, 0);
        bool script = n >= 2 && head[0] == '#' && head[1] == '!';
        bool elf = n == 4 && std::memcmp(head, "\177ELF", 4) == 0;
        // Execute rights where there are read rights, as chmod +x gives them.
        if (script || elf) ::fchmod(fd, (mine.st_mode & 0777) | ((mine.st_mode & 0444) >> 2));
    }
    ::close(fd);
}

void UpdAdviseSequential(std::FILE* f) {
    // Offset 0 and length 0 cover the whole file. The result is ignored because the hint only
    // affects read-ahead.
    if (f) ::posix_fadvise(::fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool UpdFlushToDisk(std::FILE* f) {
    // fflush moves the stdio buffer into the file first; fsync alone would miss bytes still held
    // in user space.
    return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
}

bool UpdMakeDurable(const std::vector<std::wstring>& paths) {
    struct Open {
        int fd;
        dev_t dev;
    };
    std::vector<Open> open;
    bool ok = true;
    for (const auto& p : paths) {
        int fd = ::open(Narrow(p).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        // A path that cannot be opened, including a link because of O_NOFOLLOW, makes the result
        // false, but the other paths are still synced.
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            ok = false;
            continue;
        }
        open.push_back({fd, st.st_dev});
    }
    std::vector<dev_t> synced;
    for (const auto& o : open) {
        bool done = false;
        // synced lists the devices already covered by a syncfs, so later paths on the same device
        // are skipped.
        for (dev_t d : synced) done = done || d == o.dev;
        if (done) continue;
        size_t sharing = 0;
        // The count includes o itself. Example: three paths on one device and one on another give
        // one syncfs and one fsync.
        for (const auto& x : open) sharing += x.dev == o.dev;
        if (sharing > 1) {
            // One sync of that file system covers every file and folder on it.
            if (::syncfs(o.fd) != 0) ok = false;
            synced.push_back(o.dev);
        } else if (::fsync(o.fd) != 0) {
            ok = false;
        }
    }
    // Descriptors stay open until every sync has run, and all of them are closed whatever the
    // outcome.
    for (const auto& o : open) ::close(o.fd);
    return ok;
}

bool UpdRemoveEmptyDir(const std::wstring& path) {
    return ::rmdir(Narrow(path).c_str()) == 0;
}

void UpdMarkHidden(const std::wstring&) {}

}  // namespace dkl
