/*
 * Escapes text for the log one UTF-8 sequence at a time. SequenceLength decodes the sequence at
 * the current byte, and EscapeForLog keeps it whole unless it is invalid or IsControl flags its
 * code point. Hex writes each escaped byte as four characters.
 */
#include "util/log.h"

#include <cstdint>

namespace dkl {
namespace {

// Writes one byte as a backslash, an x and two upper-case hex digits, high nibble first, so 0x0A
// becomes \x0A.
void Hex(std::string& out, unsigned char c) {
    static const char* kDigits = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t SequenceLength(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n;
    uint32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so a lone E2 at the end becomes
    // \xE2.
    if (s.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms, surrogates and code points past U+10FFFF. E2 80 A8 decodes to 0x2028
    // here, and IsControl then makes it three escaped bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool IsControl(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string EscapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = SequenceLength(text, i, cp);
        if (n == 0) {
            Hex(out, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (IsControl(cp)) {
            for (size_t k = 0; k < n; ++k) Hex(out, static_cast<unsigned char>(text[i + k]));
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace dkl
