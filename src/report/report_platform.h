// Platform facts and calls behind the report module (private to report/).
// The portable logic gets everything machine-specific through these.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace dkl::report_platform {

// Who is running the launcher, for the scrubber. Empty fields are unknown.
struct Identity {
    std::wstring profileDir;  // the user's home (profile) folder
    std::wstring userName;
    std::wstring computerName;
};
Identity ReadIdentity();
// The identity the scrubber uses: ReadIdentity, or what a test installed
// (scrub.cpp). An empty function restores the system's.
void SetIdentityForTest(std::function<Identity()> source);
Identity CurrentIdentity();

// Local broken-down time of a Unix time.
std::tm LocalTm(int64_t unixSeconds);

// The last `limit` bytes of a file (all of it when smaller), read in pieces
// of at most 1 MiB. startedAtZero tells whether the read began at offset 0.
// False when the file cannot be opened.
bool ReadTail(const std::wstring& path, uint64_t limit, std::string& out, bool& startedAtZero);

// Environment variable as a path; empty when unset.
std::wstring EnvPath(const char* name);

// Extract of the system's crash records, already formatted.
std::string CrashEventsText();
// Folder where the system keeps local crash dumps of programs; empty if none.
std::wstring SystemCrashDumpsDir();
// Id of this process (the upload's multipart boundary).
uint32_t ProcessId();
// Whether the system's library search finds a DLL by name. Where no such
// search exists (no Windows loader), the answer is true: we cannot tell.
bool SystemFindsDll(const std::string& name);

}  // namespace dkl::report_platform
