// Windows test helpers: the build's own programs as Wine sees them, and a
// plain start of a child process.
#pragma once

#include <windows.h>

#include <string>

namespace dkl::test {

// A path of the build as Wine sees it: an absolute Linux path goes through
// the drive Wine gives the host's root (Z:); any other path is kept.
std::wstring HostPath(const std::string& builtPath);
// Starts exe with the arguments (exe quoted in front), without a window.
// The process handle, which the caller closes, or nullptr.
HANDLE StartProcess(const std::wstring& exe, const std::wstring& args);

}  // namespace dkl::test
