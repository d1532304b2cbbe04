// The launcher's log: "launcher.log" in the data folder, one line per event.
#pragma once

#include <string>

namespace dkl {

// Sets the log file to dir/launcher.log, rotating a file above 1 MiB to
// launcher.log.1. Called once per start.
void LogInit(const std::wstring& dir);
// Appends one line "YYYY-MM-DD hh:mm:ss.mmm message" with CR LF. Thread-safe.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Current log file (empty before LogInit).
std::wstring LogPath();
// Forgets the log file so that Log writes nothing (tests).
void LogResetForTest();

}  // namespace dkl
