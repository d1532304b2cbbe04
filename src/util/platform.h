// Small platform typedefs shared by portable code. The one place where the
// platform is named.
#pragma once

#include <cstdint>

namespace dkl {

#if defined(_WIN32)
inline constexpr wchar_t kPathSep = L'\\';
using NativeSocket = std::uintptr_t;
#else
inline constexpr wchar_t kPathSep = L'/';
using NativeSocket = int;
#endif

}  // namespace dkl
