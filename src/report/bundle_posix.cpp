// Platform side of the report builder: tail reads, environment, and the
// Windows-only sources (event log, system crash dumps, DLL search), which
// have their failure answers here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>

#include "report/report_platform.h"
#include "util/files.h"

namespace dkl::report_platform {

bool ReadTail(const std::wstring& path, uint64_t limit, std::string& out, bool& startedAtZero) {
    const int fd = ::open(Narrow(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    const uint64_t start = size > limit ? size - limit : 0;
    startedAtZero = start == 0;
    out.clear();
    // Read to the end in pieces: a log being written may still grow.
    constexpr size_t kPiece = 1048576;
    std::string piece(kPiece, '\0');
    off_t at = off_t(start);
    for (;;) {
        const ssize_t r = ::pread(fd, piece.data(), kPiece, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out.append(piece.data(), size_t(r));
        at += r;
    }
    ::close(fd);
    return true;
}

std::wstring EnvPath(const char* name) {
    const char* v = std::getenv(name);
    return v ? Widen(v) : std::wstring();
}

std::string CrashEventsText() {
    return "журнал Windows недоступен\n";
}

std::wstring SystemCrashDumpsDir() {
    return {};
}

bool SystemFindsDll(const std::string& name) {
    // Under Wine the system folders of the prefix are what the loader
    // searches; without a prefix there is nothing to tell.
    std::wstring prefix = EnvPath("WINEPREFIX");
    if (prefix.empty()) {
        const std::wstring home = EnvPath("HOME");
        if (!home.empty()) prefix = JoinPath(home, L".wine");
    }
    const std::wstring windows = JoinPath(prefix, L"drive_c/windows");
    if (prefix.empty() || !IsDirectory(windows)) return true;
    for (const wchar_t* sub : {L"system32", L"syswow64", L""}) {
        const std::wstring dir = *sub ? JoinPath(windows, sub) : windows;
        std::vector<DirEntry> entries;
        if (!ListDirEntries(dir, entries)) continue;
        const std::wstring want = Widen(name);
        for (const DirEntry& e : entries) {
            if (e.isDir || e.name.size() != want.size()) continue;
            bool same = true;
            for (size_t i = 0; i < want.size() && same; ++i)
                same = std::towlower(wint_t(e.name[i])) == std::towlower(wint_t(want[i]));
            if (same) return true;
        }
    }
    return false;
}

}  // namespace dkl::report_platform
