// Text from outside (names pushed by a server, manifest paths, server
// messages) goes into the log through this, so that it cannot start lines
// of its own or hide in control characters.
#pragma once

#include <string>
#include <string_view>

namespace dkl {

// Control characters (C0, DEL, C1, the Unicode line and paragraph
// separators) and bytes that are not valid UTF-8 become \xNN, one per byte;
// everything else is kept as it is.
std::string EscapeForLog(std::string_view text);

}  // namespace dkl
