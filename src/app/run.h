// The whole run of the launcher behind the platform's entry point.
#pragma once

#include <string>

namespace dkl {

// Runs the launcher for the command line (arguments joined as the system
// passes them, without the program name) and returns the exit code.
int RunLauncher(const std::string& commandLine);

}  // namespace dkl
