// Platform side of the report builder on Windows: tail reads, environment,
// the "Application" event log, Windows Error Reporting's local dumps and
// the loader's DLL search.
#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "report/crash.h"
#include "report/report_platform.h"
#include "util/files.h"

namespace dkl::report_platform {
namespace {

// ReadEventLogW starts with a 64 KiB buffer. When a record does not fit, the buffer grows to the
// size the call asks for, but only while that size stays below 8 MiB; past that the scan stops.
constexpr DWORD kFirstBuffer = 65536;
constexpr DWORD kMaxBuffer = 8388608;
// The log is read newest first, so the first record older than this window ends the scan; every
// record after it is older too.
constexpr int64_t kWindowSeconds = 1209600;  // 14 days
// kMaxLines caps the lines returned. kMaxRecords caps the records looked at, matching or not, so a
// long log of other events still ends the scan.
constexpr int kMaxLines = 30;
constexpr int kMaxRecords = 20000;

// Substring match on the lowered name, so any program whose name contains one of these words
// counts; for example "DKLauncher.exe" lowers to "dklauncher.exe" and matches.
bool FaultingProgramOfInterest(const std::string& first) {
    std::string l = Lower(first);
    for (const char* word : {"client", "dklauncher", "runner", "dksetup"})
        if (l.find(word) != std::string::npos) return true;
    return false;
}

// One kept record as a line, or empty when it is not one of ours.
std::string RecordLine(const EVENTLOGRECORD* r) {
    // The source name is a NUL-terminated wide string stored right after the fixed EVENTLOGRECORD
    // header, hence r + 1.
    const wchar_t* source = reinterpret_cast<const wchar_t*>(r + 1);
    std::wstring src(source);
    if (src != L"Application Error" && src != L"Application Hang") return {};
    // Only the low 16 bits of the id are compared, with bit 1 cleared. So 1000 and 1002 (1002 & ~2
    // = 1000) pass, while 1001 and 1003 stay out.
    if (((r->EventID & 0xFFFF) & ~DWORD{2}) != 1000) return {};
    std::vector<std::string> strings;
    const auto* base = reinterpret_cast<const BYTE*>(r);
    const wchar_t* s = reinterpret_cast<const wchar_t*>(base + r->StringOffset);
    const wchar_t* end = reinterpret_cast<const wchar_t*>(base + r->Length);
    // The insertion strings lie back to back from StringOffset, each ending in a NUL. At most 16
    // are taken, and no scan goes past the record's Length, so an unterminated string is cut at
    // the record's end.
    for (WORD i = 0; i < r->NumStrings && i < 16 && s < end; ++i) {
        size_t n = 0;
        while (s + n < end && s[n]) ++n;
        strings.push_back(Narrow(std::wstring(s, n)));
        s += n + 1;
    }
    // The first insertion string is treated as the faulting program's name.
    if (strings.empty() || !FaultingProgramOfInterest(strings[0])) return {};
    std::tm tm = LocalTm(static_cast<int64_t>(r->TimeGenerated));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line =
        std::string(stamp) + "  " + Narrow(src) + " " + std::to_string(r->EventID & 0xFFFF) + ": ";
    // Only the first nine strings are joined with " | ", after the stamp, source and event id.
    for (size_t i = 0; i < strings.size() && i < 9; ++i) {
        if (i) line += " | ";
        line += strings[i];
    }
    return line + "\n";
}

}  // namespace

// Full sharing lets a log that another process still writes, renames or deletes be opened.
// Non-disk handles are refused. For a 5 MiB file and a 1 MiB limit, reading starts at 4 MiB and
// startedAtZero is false.
bool ReadTail(const std::wstring& path, uint64_t limit, std::string& out, bool& startedAtZero) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return false;
    }
    const uint64_t total = static_cast<uint64_t>(size.QuadPart);
    const uint64_t start = total > limit ? total - limit : 0;
    startedAtZero = start == 0;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(start);
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    out.clear();
    // Read to the end in pieces: a log being written may still grow.
    constexpr DWORD kPiece = 1048576;
    std::string piece(kPiece, '\0');
    for (;;) {
        DWORD got = 0;
        // Reading goes on until ReadFile fails or returns 0 bytes. Data appended after the size
        // was taken is kept, so out can be longer than limit.
        if (!ReadFile(h, piece.data(), kPiece, &got, nullptr) || got == 0) break;
        out.append(piece.data(), got);
    }
    CloseHandle(h);
    return true;
}

std::wstring EnvPath(const char* name) {
    std::wstring wname = Widen(name);
    // The first call, without a buffer, returns the size including the terminator, or 0 when the
    // variable is not set. The second call returns the length without the terminator, which the
    // resize trims.
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
    v.resize(n);
    return v;
}

std::string CrashEventsText() {
    HANDLE log = OpenEventLogW(nullptr, L"Application");
    if (!log) return "журнал Windows недоступен\n";
    std::vector<BYTE> buf(kFirstBuffer);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::string text;
    int lines = 0, records = 0;
    bool done = false;
    while (!done && lines < kMaxLines && records < kMaxRecords) {
        DWORD read = 0, needed = 0;
        if (!ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buf.data(),
                           static_cast<DWORD>(buf.size()), &read, &needed)) {
            // On ERROR_INSUFFICIENT_BUFFER, needed holds the size of the next record, and the same
            // read is retried with a buffer that large. Any other failure, including the end of
            // the log, ends the scan.
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed < kMaxBuffer) {
                buf.resize(needed);
                continue;
            }
            break;
        }
        // One read can return several records packed one after another, and each is stepped over
        // by its Length. A length shorter than the header, or one running past the bytes read,
        // ends the scan so the walk stays inside buf.
        for (DWORD off = 0; off + sizeof(EVENTLOGRECORD) <= read;) {
            const auto* r = reinterpret_cast<const EVENTLOGRECORD*>(buf.data() + off);
            if (r->Length < sizeof(EVENTLOGRECORD) || off + r->Length > read) {
                done = true;
                break;
            }
            ++records;
            if (now - static_cast<int64_t>(r->TimeGenerated) > kWindowSeconds) {
                done = true;
                break;
            }
            std::string line = RecordLine(r);
            if (!line.empty()) {
                text += line;
                if (++lines >= kMaxLines) {
                    done = true;
                    break;
                }
            }
            off += r->Length;
        }
    }
    CloseEventLog(log);
    // Empty text means no matching record turned up within the window or the caps.
    if (text.empty()) return "вылетов игры и лаунчера за 14 дней в журнале Windows нет\n";
    return text;
}

std::wstring SystemCrashDumpsDir() {
    PWSTR local = nullptr;
    std::wstring dir;
    // The string from SHGetKnownFolderPath is freed with CoTaskMemFree whether or not the call
    // succeeded; CoTaskMemFree accepts null.
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)) && local)
        dir = JoinPath(local, L"CrashDumps");
    CoTaskMemFree(local);
    return dir;
}

bool SystemFindsDll(const std::string& name) {
    wchar_t found[MAX_PATH] = {};
    // A null search path means the system's standard search order is used. Any nonzero return
    // counts as found, including a size larger than MAX_PATH that reports a path too long for the
    // buffer.
    return SearchPathW(nullptr, Widen(name).c_str(), nullptr, MAX_PATH, found, nullptr) > 0;
}

}  // namespace dkl::report_platform
