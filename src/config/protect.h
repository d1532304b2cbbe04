// Per-user protection of small secrets at rest (private to config). The
// Windows build uses the system's user-bound data protection; elsewhere an
// authenticated cipher with a per-user key file beside the protected file.
#pragma once

#include <string>
#include <string_view>

namespace dkl {

// Protects plain bound to the additional data `entropy`. keyDir is the
// folder that holds (or will hold) the key. err is a system error code.
bool ProtectData(const std::wstring& keyDir, std::string_view plain, std::string_view entropy,
                 std::string& out, unsigned long& err);
bool UnprotectData(const std::wstring& keyDir, std::string_view blob, std::string_view entropy,
                   std::string& out, unsigned long& err);

}  // namespace dkl
