// The launcher's process-wide settings for one test.
#pragma once

#include <string>

namespace dkl::test {

// While it lives: configuration, application state and preferences at their
// start values, the program and data folders set as given (an empty path
// leaves that folder unset), and the log open in logDir (none when empty).
// When it ends it waits for the launcher's workers and puts everything back.
class AppScope {
  public:
    AppScope(const std::wstring& exeDir, const std::wstring& dataDir, const std::wstring& logDir);
    ~AppScope();
    AppScope(const AppScope&) = delete;
    AppScope& operator=(const AppScope&) = delete;

    // Waits for the sign-in and update workers and the detached flows.
    static void Settle();
};

}  // namespace dkl::test
