/*
 * Serves the crash handler and the report builder. It formats dump names and crash codes without
 * allocating, picks up the previous run's launcher dump through the pending.txt marker and prunes
 * old dumps, and makes a random installation id. It also rate-limits automatic reports through
 * "reports.log", holding lines of Unix time and key, and lists folder files by case-insensitive
 * wildcard. FormatDumpName produces the "launcher-*.dmp" names that TakeLauncherCrashDump lists
 * and prunes. AutoReportAllowedAt both reads and rewrites the log, so each call that answers true
 * is recorded for later calls.
 */
#include "report/crash.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwctype>

#include "net/crypto.h"
#include "util/files.h"

namespace dkl {
namespace {

constexpr int64_t kDay = 86400;
constexpr size_t kMaxRecent = 5;  // more recent lines than this refuse
constexpr size_t kKeptDumps = 3;
// Seconds from 1601-01-01 to 1970-01-01, used to turn 100-nanosecond file times into Unix seconds.
constexpr int64_t kFileTimeToUnix = 11644473600LL;

// Writes v as exactly width digits, zero-padded, and drops higher digits: v 7 with width 2 gives
// "07", and v 123 with width 2 gives "23".
char* PutNum(char* p, unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = char('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

std::wstring LowerW(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
}

// After a mismatch the last '*' is retried, swallowing one more name character each time. Trace
// for "a*c" against "abxc": 'a' matches and '*' first takes nothing. 'c' fails on 'b', so the star
// takes "b", then "bx", and 'c' then matches the last character. Trailing stars match an empty
// rest.
bool MatchFrom(const std::wstring& p, size_t pi, const std::wstring& n, size_t ni) {
    // Iterative '*' matching with one back-track point: linear for the short
    // patterns used here.
    size_t starP = std::wstring::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == L'?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == L'*') {
            starP = pi++;
            starN = ni;
        } else if (starP != std::wstring::npos) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == L'*') ++pi;
    return pi == p.size();
}

}  // namespace

std::wstring CrashDir() {
    return JoinPath(AppDataDir(), L"crash");
}

// Every field is reduced modulo its width, so year 12345 prints as "2345". The result is always
// "launcher-YYYYMMDD-HHMMSS.dmp", 28 characters.
size_t FormatDumpName(char* out, int year, int month, int day, int hour, int minute, int second) {
    static const char kHead[] = "launcher-";
    char* p = out;
    for (const char* s = kHead; *s;) *p++ = *s++;
    p = PutNum(p, unsigned(year) % 10000u, 4);
    p = PutNum(p, unsigned(month) % 100u, 2);
    p = PutNum(p, unsigned(day) % 100u, 2);
    *p++ = '-';
    p = PutNum(p, unsigned(hour) % 100u, 2);
    p = PutNum(p, unsigned(minute) % 100u, 2);
    p = PutNum(p, unsigned(second) % 100u, 2);
    for (const char* s = ".dmp"; *s;) *p++ = *s++;
    *p = 0;
    return size_t(p - out);
}

// Writes eight uppercase hex digits, most significant first; code 11 gives "0000000B".
size_t FormatCrashCode(char* out, uint32_t code) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i) {
        out[i] = kHex[code & 0xF];
        code >>= 4;
    }
    out[8] = 0;
    return 8;
}

std::wstring TakeLauncherCrashDump() {
    const std::wstring dir = CrashDir();
    const std::wstring marker = JoinPath(dir, L"pending.txt");
    std::string text;
    if (!ReadFileAll(marker, text)) return {};
    // The marker is removed even when the dump it names has gone.
    RemoveFile(marker);  // offered at most once
    // Only the marker's first line, the dump path, is used; the code on the next line is ignored
    // here.
    const std::wstring dump = Widen(text.substr(0, text.find('\n')));

    std::vector<FoundFile> dumps = ListDir(dir, {L"launcher-*.dmp"});
    std::stable_sort(dumps.begin(), dumps.end(),
                     [](const FoundFile& a, const FoundFile& b) { return a.mtime > b.mtime; });
    // The sort puts the newest first. Pruning runs whether or not the marker names a dump, and the
    // named dump is deleted if it is not among the three newest; the check below then returns
    // empty.
    for (size_t i = kKeptDumps; i < dumps.size(); ++i) RemoveFile(dumps[i].path);

    if (dump.empty() || !PathExists(dump)) return {};
    return dump;
}

std::string NewInstallId() {
    const std::string hex = RandomHex(16);
    // 16 random bytes are expected as 32 hex characters; any other length yields an empty id.
    if (hex.size() != 32) return {};
    unsigned char b[16];
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<unsigned char>(std::strtoul(hex.substr(i * 2, 2).c_str(), nullptr, 16));
    // Version 4 (random) with the standard variant, as the system's GUIDs are.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // These two lines force the version nibble 4 into the high half of b[6] and the bits 10 into
    // the top of b[8]; everything is printed lowercase in byte order.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    const unsigned long data1 =
        (unsigned long)b[0] << 24 | (unsigned long)b[1] << 16 | (unsigned long)b[2] << 8 | b[3];
    const unsigned data2 = unsigned(b[4]) << 8 | b[5];
    const unsigned data3 = unsigned(b[6]) << 8 | b[7];
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1,
                  data2, data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

bool AutoReportAllowed(const std::string& key) {
    return AutoReportAllowedAt(key, static_cast<int64_t>(std::time(nullptr)));
}

bool AutoReportAllowedAt(const std::string& key, int64_t now) {
    const std::wstring path = JoinPath(AppDataDir(), L"reports.log");
    std::string text;
    ReadFileAll(path, text);  // missing reads as empty

    std::string kept;
    size_t recent = 0;
    bool seen = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const int64_t t = std::atoll(line.c_str());
        const size_t space = line.find(' ');
        // A line is kept only if it has a leading positive number within the last kDay seconds and
        // a space. Stale or malformed lines vanish on the rewrite. A time later than now also
        // counts as recent.
        if (t > 0 && now - t <= kDay && space != std::string::npos) {
            ++recent;
            kept += line;
            kept += '\n';
            // The key must equal everything after the first space exactly.
            if (line.compare(space + 1, std::string::npos, key) == 0) seen = true;
        }
    }
    // Five recent lines still allow a report, making six; at six the next call refuses, so six fit
    // in 24 hours.
    if (recent > kMaxRecent || seen) return false;
    kept += std::to_string(now) + " " + key + "\n";
    WriteFileAtomic(path, kept);  // a failed write still lets this report go
    return true;
}

bool WildcardMatch(const std::wstring& pattern, const std::wstring& name) {
    return MatchFrom(LowerW(pattern), 0, LowerW(name), 0);
}

// Results are grouped by pattern in the given order, and within each pattern they follow the
// system's listing order. A file matching two patterns is kept once, at its first pattern.
std::vector<FoundFile> ListDir(const std::wstring& folder,
                               const std::vector<std::wstring>& patterns) {
    std::vector<FoundFile> out;
    std::vector<DirEntry> entries;
    if (!ListDirEntries(folder, entries)) return out;
    for (const std::wstring& pattern : patterns) {
        for (const DirEntry& e : entries) {
            if (e.isDir || !WildcardMatch(pattern, e.name)) continue;
            FoundFile f;
            f.path = JoinPath(folder, e.name);
            f.name = e.name;
            uint64_t size = 0, ft = 0;
            if (!FileSizeMtime(f.path, size, ft)) continue;  // vanished or not a file
            f.size = size;
            // The file time counts 100-nanosecond units since 1601. For example,
            // 116444736000000000 divided by 10^7 is 11644473600, which minus the offset gives 0.
            f.mtime = static_cast<int64_t>(ft / 10000000ull) - kFileTimeToUnix;
            const std::wstring low = LowerW(f.path);
            bool dup = false;
            for (const FoundFile& o : out)
                if (LowerW(o.path) == low) dup = true;
            if (!dup) out.push_back(std::move(f));
        }
    }
    return out;
}

std::string Lower(std::string s) {
    // Casting each byte to unsigned char first keeps tolower's argument in range for bytes at 0x80
    // and above.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace dkl
