// Small platform typedefs shared by portable code. The one place where the
// platform is named.
#pragma once

#include <cstdint>

// printf-style checks of the log and text helpers. The Windows build uses
// mingw's C99 stdio (__USE_MINGW_ANSI_STDIO), so the GNU formats apply there.
#if defined(_WIN32)
#define DKL_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define DKL_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace dkl {

#if defined(_WIN32)
inline constexpr wchar_t kPathSep = L'\\';
using NativeSocket = std::uintptr_t;
#else
inline constexpr wchar_t kPathSep = L'/';
using NativeSocket = int;
#endif

}  // namespace dkl
