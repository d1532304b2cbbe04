// Data built into the executable: the background picture, the window icon
// and the two fallback fonts.
#pragma once

#include <string_view>

namespace dkl {

inline constexpr int kResIcon = 1;           // 32-bit BMP, 64 x 64, with alpha
inline constexpr int kResBackground = 102;   // 24-bit BMP, 1000 x 666
inline constexpr int kResFontRegular = 201;  // Liberation Sans Regular
inline constexpr int kResFontBold = 202;     // Liberation Sans Bold

// The bytes of an embedded resource; empty for an unknown id.
std::string_view EmbeddedResource(int id);

}  // namespace dkl
