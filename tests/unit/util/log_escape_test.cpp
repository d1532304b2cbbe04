/*
 * Checks EscapeForLog. Text, backslashes and well-formed UTF-8 up to four-byte characters pass
 * unchanged. Control bytes, DEL, C1 next-line, the line and paragraph separators, and each byte of
 * cut, overlong or surrogate UTF-8 become \xNN, so no input can start a line that looks new.
 */
#include <gtest/gtest.h>

#include "util/log.h"

namespace dkl {
namespace {

TEST(EscapeForLog, ControlsAndBrokenBytesBecomeHexAndTextStays) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Game/data/world.pak", "Game/data/world.pak"},
        {"Игра/файл.txt", "Игра/файл.txt"},
        {"a\\b c", "a\\b c"},
        {"x\r\n2026-01-01 00:00:00.000 forged", "x\\x0D\\x0A2026-01-01 00:00:00.000 forged"},
        {std::string("nul\0tab\tesc\x1B del\x7F", 17), "nul\\x00tab\\x09esc\\x1B del\\x7F"},
        {"next\xC2\x85line", "next\\xC2\\x85line"},  // C1 NEL
        {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\xE2\\x80\\xA8par\\xE2\\x80\\xA9"},
        {"bad\xFF\xC3", "bad\\xFF\\xC3"},                       // not UTF-8, cut sequence
        {"\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},  // overlong, surrogate
        {"😀", "😀"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace dkl
