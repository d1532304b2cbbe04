// Portable logic of the loopback helpers: accept loop, head reading, sends
// and the request-line and query parsers.
#include "net/loopback.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/tick.h"

namespace dkl {
namespace {

// The longest single wait in AcceptWait, so a set cancel flag is noticed within this many
// milliseconds even when ms < 0 means no overall limit.
constexpr int kAcceptSliceMs = 250;
constexpr size_t kRecvChunk = 2048;
// Checked after each append and before the terminator is looked for, so a head whose "\r\n\r\n"
// arrives in the receive that pushes the total past 32,768 bytes still fails.
constexpr size_t kHeadLimit = 32768;

// Value of one hex digit in either case, or -1 for any other character; UrlDecode uses -1 to keep
// a malformed escape as literal text.
int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

// Waits in slices of at most 250 ms and checks cancel and the deadline before each one. With ms =
// 600 the slices are 250, 250 and 100; then passed reaches 600 and kNoSocket is returned.
NativeSocket AcceptWait(NativeSocket listener, int ms, const std::atomic<bool>* cancel) {
    const uint32_t start = TickCount();
    for (;;) {
        if (cancel && cancel->load()) return kNoSocket;
        int slice = kAcceptSliceMs;
        if (ms >= 0) {
            uint32_t passed = TicksSince(start);
            if (passed >= static_cast<uint32_t>(ms)) return kNoSocket;
            // passed < ms here, so ms - passed cannot wrap.
            slice = static_cast<int>(std::min<uint32_t>(kAcceptSliceMs, ms - passed));
        }
        int r = WaitReadable(listener, slice);
        if (r < 0) return kNoSocket;
        // The slice ran out without a connection: go back and check cancel and the deadline again.
        if (r == 0) continue;
        bool retry = false;
        NativeSocket s = AcceptPending(listener, retry);
        // retry means the pending connection vanished between the wait and the accept, so the loop
        // waits again; any other failed accept returns kNoSocket.
        if (s != kNoSocket || !retry) return s;
    }
}

// The limit covers the whole head, not each receive: a peer that trickles a
// byte now and then must not hold a connection thread for ever.
bool ReadHttpHead(NativeSocket s, std::string& head, int ms) {
    head.clear();
    const uint32_t start = TickCount();
    char buf[kRecvChunk];
    // The terminator is searched for in the whole head on each pass, so a "\r\n\r\n" split across
    // two receives is still found.
    while (head.find("\r\n\r\n") == std::string::npos) {
        int wait = -1;
        if (ms > 0) {
            uint32_t passed = TicksSince(start);
            if (passed >= static_cast<uint32_t>(ms)) return false;
            // Each wait gets only the time left: with ms = 1000 and 700 already passed, it waits
            // 300.
            wait = static_cast<int>(ms - passed);
        }
        int r = WaitReadable(s, wait);
        if (r < 0) return false;
        if (r == 0) continue;
        long n = RecvSome(s, buf, sizeof buf);
        if (n <= 0) return false;
        head.append(buf, static_cast<size_t>(n));
        if (head.size() > kHeadLimit) return false;
    }
    return true;
}

// The first line is skipped as the column header. Each later line is split on spaces and tabs into
// at most 8 fields; field 1 (local) and field 2 (remote) are compared without regard to case, and
// field 7 is read as the decimal uid. The first matching line decides the result.
long TcpTableOwnerUid(std::string_view table, std::string_view local, std::string_view remote) {
    auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::toupper(static_cast<unsigned char>(x)) ==
                          std::toupper(static_cast<unsigned char>(y));
               });
    };
    size_t pos = table.find('\n');  // the first line names the columns
    while (pos != std::string_view::npos && pos < table.size()) {
        size_t eol = table.find('\n', pos + 1);
        std::string_view line = table.substr(
            pos + 1, eol == std::string_view::npos ? std::string_view::npos : eol - pos - 1);
        pos = eol;
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        std::vector<std::string_view> f;
        for (size_t i = 0; i < line.size() && f.size() < 8;) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) f.push_back(line.substr(i, j - i));
            i = j;
        }
        // Blank or short lines, such as a trailing empty line, have fewer than 8 fields and are
        // passed over.
        if (f.size() < 8 || !same(f[1], local) || !same(f[2], remote)) continue;
        std::string uid(f[7]);
        char* end = nullptr;
        long v = std::strtol(uid.c_str(), &end, 10);
        // The whole field must be decimal digits: "", "12x" and negative values all give -1, and
        // the search does not go on to later lines.
        if (end == uid.c_str() || *end != 0 || v < 0) return -1;
        return v;
    }
    return -1;
}

// The kernel prints the raw address word in host order; every host we
// build for is little-endian, as the tables' readers are.
std::string ProcTcpAddr4(uint32_t rawAddr, uint16_t port) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(rawAddr),
                  static_cast<unsigned>(port));
    return buf;
}

std::string ProcTcpAddr6Mapped(uint32_t rawAddr, uint16_t port) {
    // The IPv4-mapped IPv6 address: ten zero bytes, two 0xFF bytes, then the four address bytes in
    // network order.
    unsigned char b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(b + 12, &rawAddr, 4);
    uint32_t w[4];
    std::memcpy(w, b, sizeof w);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", static_cast<unsigned>(w[0]),
                  static_cast<unsigned>(w[1]), static_cast<unsigned>(w[2]),
                  static_cast<unsigned>(w[3]), static_cast<unsigned>(port));
    return buf;
}

bool SendAll(NativeSocket s, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        long n = SendSome(s, bytes.data() + done, bytes.size() - done);
        // A zero or failed send ends with false, even if some bytes have already gone out.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ParseRequestLine(const std::string& head, std::string& method, std::string& target) {
    method.clear();
    target.clear();
    size_t eol = head.find("\r\n");
    // Only the first line counts; with no CRLF, the whole head is used.
    std::string_view line(head.data(), eol == std::string::npos ? head.size() : eol);
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    // With no second space the target runs to the end of the line, so "GET /x" gives "/x". "GET
    // /x" gives an empty target and false.
    if (sp2 == std::string_view::npos) sp2 = line.size();
    method.assign(line.substr(0, sp1));
    target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
    return !method.empty() && !target.empty();
}

std::string UrlEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Enough room for the worst case, where every byte becomes three characters.
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Taken as unsigned, so a byte such as 0xC3 indexes kHex as "%C3" rather than as a
        // negative number.
        unsigned char c = static_cast<unsigned char>(ch);
        if (Unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A literal plus must arrive as "%2B" to survive decoding.
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexVal(text[i + 1]) >= 0 &&
                   HexVal(text[i + 2]) >= 0) {
            // For example, "%2F" becomes 2*16+15 = 47 ('/'), and i skips past both digits.
            out += static_cast<char>(HexVal(text[i + 1]) * 16 + HexVal(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

QueryPairs ParseQuery(std::string_view query) {
    QueryPairs pairs;
    size_t pos = 0;
    // The loop runs while pos <= size so the piece after the last '&' is also taken. For an empty
    // query there is one empty piece and no pairs.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view piece = query.substr(pos, amp - pos);
        if (!piece.empty()) {
            // Only the first '=' splits, so "a=b=c" gives ("a", "b=c"). Decoding happens after
            // splitting, so "%26" and "%3D" never split anything.
            size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(UrlDecode(piece), std::string());
            } else {
                pairs.emplace_back(UrlDecode(piece.substr(0, eq)), UrlDecode(piece.substr(eq + 1)));
            }
        }
        // When amp is the end of the query, pos becomes size + 1 and the loop ends.
        pos = amp + 1;
    }
    return pairs;
}

// The exact, case-sensitive match on the decoded key; for a repeated key the first value wins. A
// key with an empty value looks the same as a missing one.
std::string QueryGet(const QueryPairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs) {
        if (k == key) return v;
    }
    return std::string();
}

}  // namespace dkl
