// The launcher's log: "launcher.log" in the data folder, one line per event.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "util/platform.h"

namespace dkl {

// Sets the log file to dir/launcher.log, rotating a file above 1 MiB to
// launcher.log.1. Called once per start.
void LogInit(const std::wstring& dir);
// Appends one line "YYYY-MM-DD hh:mm:ss.mmm message" with CR LF. Thread-safe.
// A file that grows past kLogRunningLimit while the launcher runs moves to
// launcher.log.1 and the next line starts a new one.
void Log(const char* fmt, ...) DKL_PRINTF_FORMAT(1, 2);
// For lines that anyone on the machine can cause once per request: at most
// kLogBurst lines of one format per minute; the count of the lines left out
// is logged with the first line of the next minute.
void LogLimited(const char* fmt, ...) DKL_PRINTF_FORMAT(1, 2);
// Text from outside (names pushed by a server, manifest paths, server
// messages) goes into a line through this, so that it cannot start lines of
// its own or hide in control characters: control characters (C0, DEL, C1,
// the Unicode line and paragraph separators) and bytes that are not valid
// UTF-8 become \xNN, one per byte; everything else is kept as it is.
std::string EscapeForLog(std::string_view text);
// Current log file (empty before LogInit).
std::wstring LogPath();
// Forgets the log file and the limits of LogLimited, so that Log writes
// nothing (tests).
void LogResetForTest();

inline constexpr uint64_t kLogRunningLimit = 4ull << 20;
inline constexpr unsigned kLogBurst = 20;

// Logs that the body of a background thread ended with an exception.
void LogThreadFailure(const char* what, const char* why);

// Runs the body of a detached thread: whatever it throws is logged and the
// thread ends, instead of the whole process being aborted.
template <class Fn>
void RunGuarded(const char* what, Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        LogThreadFailure(what, e.what());
    } catch (...) {
        LogThreadFailure(what, "неизвестное исключение");
    }
}

}  // namespace dkl
