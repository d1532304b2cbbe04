// POSIX platform calls of the file helpers.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/background.h"
#include "util/files.h"
#include "util/files_platform.h"
#include "util/log.h"

// Passed to posix_spawnp, so the opener inherits the launcher's environment.
extern char** environ;

namespace dkl {
namespace {

std::string P(const std::wstring& w) {
    return Narrow(w);
}

// Makes a completed rename survive a power loss.
void SyncDirOf(const std::string& path) {
    // The parent is cut at the last '/': a bare name syncs ".", and a file in the root syncs "/".
    // A failure to open or fsync the folder is ignored.
    std::string dir = path;
    size_t pos = dir.find_last_of('/');
    dir = pos == std::string::npos ? "." : (pos == 0 ? "/" : dir.substr(0, pos));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Loops because write may take fewer bytes than asked. EINTR retries, and a zero-byte write counts
// as failure so the loop cannot spin.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool IsBusyError(int err) {
    // Only these codes let ReplaceBusyFile try setting the destination aside; any other rename
    // error fails at once.
    return err == EACCES || err == EPERM || err == EBUSY || err == ETXTBSY;
}

// The data folder holds logins, tokens and logs: only its owner may read
// what is made there. Elsewhere (game copies, the launcher's folder) the
// usual modes.
bool InDataDir(const std::wstring& path) {
    const std::wstring data = DataDirPath();
    // The prefix must end at a '/': with data "/d/data", "/d/data/x" counts but "/d/data2" does
    // not. The folder itself counts too.
    return !data.empty() &&
           (path == data || (path.size() > data.size() && path.compare(0, data.size(), data) == 0 &&
                             path[data.size()] == L'/'));
}

mode_t FileModeFor(const std::wstring& path) {
    // Owner-only inside the data folder, 0644 elsewhere. As with any open, the umask still applies
    // to a new file.
    return InDataDir(path) ? 0600 : 0644;
}

// Declared ahead because WriteAtomicMode uses it while its body sits in a later unnamed-namespace
// block.
long long OpenOwnFileMode(const std::wstring& path, bool append, mode_t mode);

bool WriteAtomicMode(const std::wstring& path, std::string_view data, mode_t mode) {
    // The parent folder is made first; if that fails, the open below fails and notes the error.
    EnsureDir(ParentDir(path));
    std::string dst = P(path);
    std::string tmp = dst + ".tmp";
    // The temporary file is taken exclusively: a second writer of the same
    // path fails instead of truncating the first writer's data.
    int fd = static_cast<int>(OpenOwnFileMode(path + L".tmp", false, mode));
    if (fd < 0) return false;
    if (!WriteAll(fd, data.data(), data.size())) {
        // errno is read here, before close and unlink can change it. The note names path, which
        // shares its folder with the temporary file.
        NoteDiskError(static_cast<unsigned long>(errno), path);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    // The data must be on the disk before the rename; otherwise a crash right after it could leave
    // path empty or partial.
    if (::fsync(fd) != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    // rename swaps the name in one step, so a reader sees either the old file or the new one. The
    // descriptor closes only afterwards, so the temporary file's lock is held through the rename.
    bool ok = ::rename(tmp.c_str(), dst.c_str()) == 0;
    ::close(fd);
    // Syncing the folder makes the rename itself survive a power loss.
    if (ok) SyncDirOf(dst);
    return ok;
}

// Only entries owned by the effective user are changed. lstat means links are neither followed nor
// changed, and only folders and regular files are touched. A folder at depth 5 still has its own
// mode fixed, but its contents are not walked.
void MakePrivateTree(const std::string& dir, int depth) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    // Example: a folder at 0755 becomes 0700, and a file at 0644 becomes 0644 & 0700 = 0600.
    if (st.st_mode & 077) ::chmod(dir.c_str(), st.st_mode & 0700);
    if (depth > 4) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        const std::string p = dir + "/" + e->d_name;
        struct stat fs {};
        if (::lstat(p.c_str(), &fs) != 0 || fs.st_uid != ::geteuid()) continue;
        if (S_ISDIR(fs.st_mode))
            MakePrivateTree(p, depth + 1);
        else if (S_ISREG(fs.st_mode) && (fs.st_mode & 077))
            ::chmod(p.c_str(), fs.st_mode & 0700);
    }
    ::closedir(d);
}

}  // namespace

void MakeDataDirPrivate(const std::wstring& dir) {
    MakePrivateTree(P(dir), 0);
}

DiskTrouble DiskTroubleOf(unsigned long err) {
    // Running out of quota (EDQUOT) counts as no space; a read-only file system (EROFS) counts as
    // no access.
    if (err == ENOSPC || err == EDQUOT) return DiskTrouble::NoSpace;
    if (err == EACCES || err == EPERM || err == EROFS) return DiskTrouble::NoAccess;
    return DiskTrouble::Clear;
}

long long OpenOwnFile(const std::wstring& path, bool append) {
    // Only a newly created file takes this mode; a plain file already there keeps its permission
    // bits.
    return OpenOwnFileMode(path, append, FileModeFor(path));
}

namespace {

// At most two rounds. The first opens whatever plain file is at the name. If the name holds a
// link, pipe, socket, device or a file with other names, it is unlinked, and the second round
// creates the file with O_EXCL, which fails if something appeared at the name in between.
long long OpenOwnFileMode(const std::wstring& path, bool append, mode_t mode) {
    std::string p = P(path);
    // Never through a link; non-blocking so that a planted pipe cannot hold us.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int round = 0; round < 2; ++round) {
        int fd = ::open(p.c_str(), flags | (round ? O_EXCL : 0), mode);
        if (fd < 0) {
            int err = errno;
            // A link (ELOOP) or a pipe or socket (ENXIO) stands at the name.
            if (round == 0 && (err == ELOOP || err == ENXIO) && ::unlink(p.c_str()) == 0) continue;
            NoteDiskError(static_cast<unsigned long>(err), path);
            // errno is set again so the caller sees the open's code after NoteDiskError's work.
            errno = err;
            return -1;
        }
        struct stat mine {};
        // st_nlink == 1 refuses a file with another hard link, so truncating or appending never
        // alters content reachable by another name.
        if (::fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) && mine.st_nlink == 1) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            // A second writer of the same file fails instead of mixing its
            // bytes in; the name must still be ours once the lock is held.
            struct stat named {};
            // O_NONBLOCK was dropped just above, so later writes block normally. LOCK_NB makes a
            // held lock fail at once instead of waiting. The inode and device compare refuses a
            // name that now points at another file.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::lstat(p.c_str(), &named) != 0 ||
                named.st_ino != mine.st_ino || named.st_dev != mine.st_dev) {
                int err = errno;
                ::close(fd);
                // EBUSY is reported when errno holds no code.
                errno = err ? err : EBUSY;
                return -1;
            }
            // Truncation comes only after the lock is held, so a refused second writer can never
            // empty the first writer's file.
            if (append ? ::lseek(fd, 0, SEEK_END) < 0 : ::ftruncate(fd, 0) != 0) {
                int err = errno;
                NoteDiskError(static_cast<unsigned long>(err), path);
                ::close(fd);
                errno = err;
                return -1;
            }
            return fd;
        }
        // A device, or a file that has other names (a hard link to something
        // outside): never written into. Made anew below.
        ::close(fd);
        // If the odd entry cannot be unlinked, the loop stops and the call fails. After round 1
        // the loop ends the same way.
        if (round == 0 && ::unlink(p.c_str()) != 0) break;
    }
    // Reached when an entry that is not a plain single-named file stood at the name in both
    // rounds, or when it could not be removed.
    errno = EEXIST;
    return -1;
}

}  // namespace

// Each malformed byte becomes one U+FFFD and decoding resumes at the next byte, so a bad sequence
// never swallows valid bytes after it.
std::wstring Widen(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    size_t i = 0;
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned c = u[i];
        unsigned cp;
        size_t len;
        // The lead byte gives the length and its payload bits: 0xxxxxxx is one byte, 110xxxxx two,
        // 1110xxxx three, 11110xxx four. A stray continuation byte or any other lead byte is
        // replaced.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // A sequence cut off by the end of the input is ill-formed too.
        bool ok = i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            if ((u[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (u[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
        static const unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Example: bytes C0 80 decode to 0, below kMin[2] = 0x80, so they are overlong; the C0
        // gives U+FFFD, then the lone 80 gives another.
        if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

// Every value above U+10FFFF or in the surrogate range becomes U+FFFD, so each wchar_t yields
// valid UTF-8. Example: U+00E9 gives C3 A9.
std::string Narrow(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (wchar_t wc : w) {
        auto cp = static_cast<uint32_t>(wc);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::wstring SystemExeDir() {
    char buf[PATH_MAX + 1];
    // readlink adds no terminator, so the returned length bounds the string. A failure or an empty
    // result gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    return ParentDir(Widen(std::string_view(buf, static_cast<size_t>(n))));
}

bool EnsureDir(const std::wstring& path) {
    if (path.empty()) return true;
    std::string p = P(path);
    struct stat st {};
    // An existing entry of another kind is a failure. stat follows links, so a link to a folder
    // counts as a folder.
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Parents are made first by recursion, which ends at an existing folder or at an empty parent,
    // as for "/a".
    if (!EnsureDir(ParentDir(path))) return false;
    if (::mkdir(p.c_str(), InDataDir(path) ? 0700 : 0755) == 0) return true;
    int err = errno;
    // EEXIST after a failed mkdir means something appeared in between; that counts as success only
    // if it is a folder.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    NoteDiskError(static_cast<unsigned long>(err), path);
    return false;
}

std::wstring SystemAppDataDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // Only absolute values are used. With neither variable usable, an empty path tells DataDirPath
    // to fall back.
    if (xdg && xdg[0] == '/') return JoinPath(Widen(xdg), L"Draskel");
    if (home && home[0] == '/') return JoinPath(JoinPath(Widen(home), L".config"), L"Draskel");
    return {};
}

bool FileSizeMtime(const std::wstring& path, uint64_t& size, uint64_t& mtime) {
    struct stat st {};
    if (::stat(P(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    // Same unit as the Windows file time: 100 ns since 1601-01-01 UTC.
    constexpr int64_t kEpochDelta = 11644473600LL;
    // Example: tv_sec 0 and tv_nsec 500 give 11644473600 × 10^7 + 5.
    mtime =
        static_cast<uint64_t>((static_cast<int64_t>(st.st_mtim.tv_sec) + kEpochDelta) * 10000000LL +
                              st.st_mtim.tv_nsec / 100);
    return true;
}

bool ReadFileAll(const std::wstring& path, std::string& out, uint64_t maxBytes) {
    int fd = ::open(P(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // A negative size or one over maxBytes is refused before any buffer is allocated; the size
    // from fstat sizes the buffer.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return false;
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t r = ::read(fd, data.data() + got, data.size() - got);
        if (r < 0 && errno == EINTR) continue;
        // A short read, as when the file shrank, ends the loop, and the size check below fails the
        // call.
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (got != data.size()) return false;
    // out is assigned only on a complete read, so on any failure it keeps the caller's content.
    out = std::move(data);
    return true;
}

bool WriteFileAtomic(const std::wstring& path, std::string_view data) {
    return WriteAtomicMode(path, data, FileModeFor(path));
}

bool WritePrivateFileAtomic(const std::wstring& path, std::string_view data) {
    // Always 0600, wherever path lies.
    return WriteAtomicMode(path, data, 0600);
}

bool RenameReplace(const std::wstring& src, const std::wstring& dst) {
    std::string d = P(dst);
    if (::rename(P(src).c_str(), d.c_str()) != 0) return false;
    SyncDirOf(d);
    return true;
}

bool ReplaceBusyFile(const std::wstring& src, const std::wstring& dst, bool syncDir) {
    std::string s = P(src), d = P(dst);
    // A rename over a file that is open elsewhere succeeds on POSIX, so this is the usual path.
    if (::rename(s.c_str(), d.c_str()) == 0) {
        if (syncDir) SyncDirOf(d);
        return true;
    }
    if (!IsBusyError(errno)) return false;
    // A rename over a busy file works on POSIX; what is left are denials of
    // the destination itself (immutable file, mount point). Setting the old
    // file aside is the last resort, as on Windows; the font and read-only
    // attribute steps have no counterpart here.
    std::string old = d + ".dkold";
    ::chmod(old.c_str(), 0644);
    ::unlink(old.c_str());
    // Any earlier .dkold was cleared just above, after a chmod in case it lacked write permission.
    if (::rename(d.c_str(), old.c_str()) != 0) {
        Log("файл занят: %s (err=%lu)", d.c_str(), static_cast<unsigned long>(errno));
        return false;
    }
    // The old file is put back, so dst is never left missing.
    if (::rename(s.c_str(), d.c_str()) != 0) {
        ::rename(old.c_str(), d.c_str());
        return false;
    }
    if (syncDir) SyncDirOf(d);
    // A leftover .dkold is only logged; the call still succeeds because dst holds the new file.
    if (::unlink(old.c_str()) != 0)
        Log("старая версия %s ещё занята — оставлена как .dkold", d.c_str());
    return true;
}

namespace {

// Hands one argument to the desktop's opener; no shell ever sees it.
void SpawnOpener(const std::string& arg) {
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard input is /dev/null, so the opener never reads the launcher's input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawnp searches PATH for the program, and the argument is passed as one element.
    int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    // Reaped in the background. The opener may stay until the browser
    // closes, so the wait gives up when the launcher exits (the child is
    // then left to the system) instead of holding up the exit.
    StartDetached([pid] {
        int st = 0;
        while (!BackgroundStopping()) {
            const pid_t r = ::waitpid(pid, &st, WNOHANG);
            // Ends when the child is reaped or waitpid fails with anything but EINTR. WNOHANG and
            // the 200 ms sleep let the loop notice the stop flag.
            if (r == pid || (r < 0 && errno != EINTR)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
}

}  // namespace

void OpenUrl(const std::string& url) {
    // rfind at position 0 is a prefix test; only these two lowercase prefixes pass.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
    SpawnOpener(url);
}

void OpenFolder(const std::wstring& dir) {
    const std::string path = Narrow(dir);
    // Only absolute folders, so the path can never read as an option.
    if (path.empty() || path[0] != '/') return;
    SpawnOpener(path);
}

bool PathExists(const std::wstring& path) {
    struct stat st {};
    // lstat, so a dangling link still counts as existing.
    return ::lstat(P(path).c_str(), &st) == 0;
}

bool IsDirectory(const std::wstring& path) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as one.
    return ::stat(P(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFile(const std::wstring& path) {
    std::string p = P(path);
    // A file that is already missing counts as removed.
    return ::unlink(p.c_str()) == 0 || errno == ENOENT;
}

bool RemoveTree(const std::wstring& path) {
    struct stat st {};
    std::string p = P(path);
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
    // A link to a folder is unlinked, not followed, because lstat reports the link itself.
    if (!S_ISDIR(st.st_mode)) return ::unlink(p.c_str()) == 0;
    std::vector<DirEntry> entries;
    ListDirEntries(path, entries);
    // Child failures are not checked one by one; the final rmdir fails if anything is left.
    for (const auto& e : entries) RemoveTree(JoinPath(path, e.name));
    return ::rmdir(p.c_str()) == 0;
}

bool ListDirEntries(const std::wstring& dir, std::vector<DirEntry>& out) {
    out.clear();
    std::string d = P(dir);
    DIR* h = ::opendir(d.c_str());
    if (!h) return false;
    while (dirent* e = ::readdir(h)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        DirEntry de;
        de.name = Widen(e->d_name);
        // When the file system gives DT_UNKNOWN, stat decides and follows links; an entry reported
        // as DT_LNK is listed as a file.
        if (e->d_type == DT_DIR) {
            de.isDir = true;
        } else if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            de.isDir = ::stat((d + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(de));
    }
    ::closedir(h);
    return true;
}

}  // namespace dkl
