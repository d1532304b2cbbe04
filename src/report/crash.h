// Crash capture of the launcher itself, the installation id, the rate limit
// of automatic reports and the folder listing the report builder uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dkl {

// One file found by ListDir.
struct FoundFile {
    std::wstring path;  // folder joined with the name
    std::wstring name;  // as the file system reports it
    uint64_t size = 0;
    int64_t mtime = 0;  // last write, Unix seconds
};

// First line of the text dump the POSIX crash handler writes.
inline constexpr char kTextDumpHead[] = "DKLauncher crash dump\n";

// "crash" in the per-user data folder: dumps and the marker "pending.txt".
std::wstring CrashDir();

// Installs the handler that writes a dump and the marker when the process
// crashes and then lets the crash go on. Call once, after LogInit.
void InstallCrashHandler();
// The previous run's dump (path), or empty. Takes the marker away, so a dump
// is offered once; keeps only the three newest launcher dumps.
std::wstring TakeLauncherCrashDump();
// Random installation id "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; empty when
// the system has no randomness to give.
std::string NewInstallId();

// True when an automatic report with this key may go now (at most 6 in 24
// hours, one per key); true also records it in "reports.log".
bool AutoReportAllowed(const std::string& key);
// The same with the current Unix time given (tests).
bool AutoReportAllowedAt(const std::string& key, int64_t now);

// Files (no folders) of folder matching any of the wildcard patterns ('*' and
// '?', case-insensitive), each once, in the order the system lists them.
std::vector<FoundFile> ListDir(const std::wstring& folder,
                               const std::vector<std::wstring>& patterns);
bool WildcardMatch(const std::wstring& pattern, const std::wstring& name);

// Every byte through the C library's tolower.
std::string Lower(std::string s);

// Formatting shared with the crash handler: no allocation, no locale, safe
// inside a signal handler. Both return the length written (no terminator is
// counted); the buffer must hold 64 and 9 bytes.
size_t FormatDumpName(char* out, int year, int month, int day, int hour, int minute, int second);
size_t FormatCrashCode(char* out, uint32_t code);

}  // namespace dkl
