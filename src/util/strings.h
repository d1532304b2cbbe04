// Small text helpers shared by the parsers of several modules.
#pragma once

#include <string>
#include <string_view>

namespace dkl {

// Trims spaces, tabs, CR and LF from both ends.
std::string_view TrimWs(std::string_view s);
// ASCII lower case; other bytes are kept.
std::string AsciiLower(std::string_view s);
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
// C atoi rule: optional sign, leading digits, 0 when none; clamps to int.
int AtoiC(std::string_view s);
// One argument of a Windows command line, written so that the C runtime of
// the started program splits it back unchanged: plain words stay as they
// are; others are quoted with their backslashes and quotes escaped, so no
// argument can run into the next.
std::wstring QuoteCommandArg(std::wstring_view a);

}  // namespace dkl
