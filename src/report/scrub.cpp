#include "report/scrub.h"

#include <algorithm>
#include <mutex>

#include "net/crypto.h"
#include "report/report_platform.h"
#include "util/files.h"

namespace dkl {

namespace report_platform {
namespace {
std::mutex g_idMu;
std::function<Identity()> g_idSource;
}  // namespace

void SetIdentityForTest(std::function<Identity()> source) {
    std::lock_guard lk(g_idMu);
    g_idSource = std::move(source);
}

Identity CurrentIdentity() {
    {
        std::lock_guard lk(g_idMu);
        if (g_idSource) return g_idSource();
    }
    return ReadIdentity();
}
}  // namespace report_platform

namespace {

// Local part of the demonstration account's address (app/demo.cpp): screenshots
// of the demo must not carry it, though its domain is the service's own.
constexpr char kDemoLocalPart[] = "pilot.demo";
constexpr char kOwnName[] = "draskel";

// Byte classes of the C locale, whatever locale the process runs in.
bool IsAlpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool IsAlnum(unsigned char c) {
    return IsAlpha(c) || IsDigit(c);
}
char Lo(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

std::string LowerBytes(std::string s) {
    for (char& c : s) c = Lo(c);
    return s;
}

constexpr const char* kKeys[] = {"password",      "passwd",    "passw",   "pass",   "pwd",
                                 "akey",          "ticket",    "token",   "device", "secret",
                                 "sig",           "signature", "login",   "email",  "e-mail",
                                 "authorization", "cookie",    "session", "hwid",   "rsid"};

bool IsTerminator(char c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\r':
        case '}':
        case ' ':
        case '"':
        case '&':
        case '\'':
        case ')':
        case ',':
        case ';':
        case '<':
            return true;
        default:
            return false;
    }
}

// How far an unquoted value runs after its key.
enum class ValueEnd {
    Word,      // to the first terminator
    Password,  // a password may hold spaces and most punctuation
    Line,      // a header value: scheme and credentials alike
};

ValueEnd EndFor(const char* key) {
    const std::string_view k = key;
    if (k == "password" || k == "passwd" || k == "passw" || k == "pass" || k == "pwd")
        return ValueEnd::Password;
    if (k == "authorization" || k == "cookie") return ValueEnd::Line;
    return ValueEnd::Word;
}

bool EndsValue(ValueEnd how, bool element, char c) {
    switch (how) {
        case ValueEnd::Word:
            break;
        case ValueEnd::Password:
            return c == '\n' || c == '\r' || c == '\t' || c == '&' || c == '"' || c == '\'' ||
                   (element && c == '<');
        case ValueEnd::Line:
            return c == '\n' || c == '\r' || c == '"' || c == '\'' || (element && c == '<');
    }
    return IsTerminator(c);
}

bool IsRunChar(char c) {
    return IsAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '_' ||
           c == '-' || c == '.';
}

// "ticket 3f9a…" without a separator: a hex or base64 run after the key. A
// run without digits must be long, so that plain words stay.
bool MatchBareRun(const std::string& low, size_t m, size_t& valueStart, size_t& valueEnd) {
    const size_t n = low.size();
    size_t v = m;
    while (v < n && low[v] == ' ') ++v;
    if (v == m || v >= n) return false;
    size_t e = v;
    bool digit = false;
    while (e < n && IsRunChar(low[e])) digit |= IsDigit(static_cast<unsigned char>(low[e++]));
    // A trailing full stop ends the sentence, not the token.
    while (e > v && low[e - 1] == '.') --e;
    const size_t len = e - v;
    if (len < 8 || (!digit && len < 20)) return false;
    if (e < n && static_cast<unsigned char>(low[e]) >= 0x80) return false;  // part of a word
    valueStart = v;
    valueEnd = e;
    return true;
}

// Where the value to mask lies when a secret key starts a word at i.
bool MatchSecret(const std::string& low, size_t i, size_t& valueStart, size_t& valueEnd) {
    const size_t n = low.size();
    size_t keyLen = 0;
    const char* found = nullptr;
    for (const char* key : kKeys) {
        size_t k = std::char_traits<char>::length(key);
        if (i + k <= n && low.compare(i, k, key) == 0) {
            keyLen = k;
            found = key;
            break;
        }
    }
    if (keyLen == 0) return false;
    size_t m = i + keyLen;
    while (m < n && (IsAlnum(static_cast<unsigned char>(low[m])) || low[m] == '_')) ++m;
    if (m >= n) return false;
    size_t s = (low[m] == '"' || low[m] == '\'') ? m + 1 : m;
    while (s < n && low[s] == ' ') ++s;
    if (s >= n) return false;
    const char sep = low[s];
    const bool xmlTag = sep == '>' && i > 0 && low[i - 1] == '<' && s == m;
    if (sep != ':' && sep != '=' && !xmlTag) {
        const std::string_view k = found;
        return (k == "ticket" || k == "token") && MatchBareRun(low, m, valueStart, valueEnd);
    }
    const ValueEnd how = EndFor(found);
    size_t v = s + 1;
    while (v < n && low[v] == ' ') ++v;
    if (v >= n) return false;
    if (low[v] == '"' || low[v] == '\'') {
        const char q = low[v];
        size_t start = v + 1;
        size_t end = low.find(q, start);
        if (end == std::string::npos) end = n;
        if (end == start) return false;
        valueStart = start;
        valueEnd = end;
        return true;
    }
    size_t end = v;
    while (end < n && !EndsValue(how, xmlTag, low[end])) ++end;
    // Trailing blanks of a value that runs to the line's end are no part of it.
    if (how != ValueEnd::Word)
        while (end > v && (low[end - 1] == ' ')) --end;
    if (end == v) return false;
    valueStart = v;
    valueEnd = end;
    return true;
}

bool IsAddressChar(char c) {
    return IsAlnum(static_cast<unsigned char>(c)) || c == '%' || c == '+' || c == '-' || c == '.' ||
           c == '_';
}

// Length of an at-sign at i: as written, percent-encoded in a query, or
// spelt out as "(at)" or "[at]"; 0 for none.
size_t AtSignLength(const std::string& t, size_t i) {
    if (t[i] == '@') return 1;
    if (t[i] == '%' && t.compare(i + 1, 2, "40") == 0) return 3;
    if ((t[i] == '(' || t[i] == '[') && i + 3 < t.size() && Lo(t[i + 1]) == 'a' &&
        Lo(t[i + 2]) == 't' && t[i + 3] == (t[i] == '(' ? ')' : ']'))
        return 4;
    return 0;
}

}  // namespace

Scrubber::Scrubber(const std::vector<std::string>& logins,
                   const std::vector<std::string>& secrets) {
    // The machine's own secrets, wherever they turn up as free text. Short
    // ones would shred ordinary words; real tokens are long.
    AddSecret(DeviceHwid());
    for (const std::string& secret : secrets) AddSecret(secret);
    const report_platform::Identity id = report_platform::CurrentIdentity();
    if (!id.profileDir.empty()) {
        std::string profile = Narrow(id.profileDir);
        Add(profile, "%USERPROFILE%");
        std::replace(profile.begin(), profile.end(), '\\', '/');
        Add(profile, "%USERPROFILE%");
    }
    // Names of one or two bytes would shred ordinary words.
    if (const std::string user = Narrow(id.userName); user.size() > 2) Add(user, "<user>");
    if (id.computerName.size() > 2) Add(Narrow(id.computerName), "<pc>");
    for (const std::string& login : logins)
        if (login.size() > 2) Add(login, "<login>");
}

void Scrubber::AddSecret(const std::string& secret) {
    if (secret.size() >= kMinSecret) Add(secret, "***");
}

void Scrubber::Add(const std::string& search, const std::string& replacement) {
    if (search.empty()) return;
    std::string low = LowerBytes(search);
    for (const auto& r : rules_)
        if (r.first == low) return;
    // Longest first; among equals the earlier rule stays ahead.
    auto at = std::find_if(rules_.begin(), rules_.end(),
                           [&](const auto& r) { return r.first.size() < low.size(); });
    rules_.insert(at, {std::move(low), replacement});
}

std::string Scrubber::Apply(const std::string& text) const {
    if (text.empty()) return text;
    std::string out = text;
    std::string low = LowerBytes(out);
    for (const auto& [search, replacement] : rules_) {
        const std::string lowRepl = LowerBytes(replacement);
        size_t pos = 0;
        while ((pos = low.find(search, pos)) != std::string::npos) {
            out.replace(pos, search.size(), replacement);
            low.replace(pos, search.size(), lowRepl);
            pos += replacement.size();
        }
    }
    MaskSecrets(out);
    MaskEmails(out);
    return out;
}

void MaskSecrets(std::string& text) {
    const std::string low = LowerBytes(text);
    std::string out;
    size_t copied = 0;  // text before this is in out already
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(low[i]);
        bool wordStart = IsAlpha(c);
        if (wordStart && i > 0) {
            const unsigned char p = static_cast<unsigned char>(low[i - 1]);
            wordStart = !(IsAlnum(p) || p == '_' || p == '-');
        }
        size_t vs = 0, ve = 0;
        if (wordStart && MatchSecret(low, i, vs, ve)) {
            if (out.empty()) out.reserve(n);
            out.append(text, copied, vs - copied);
            out += "***";
            i = copied = ve;
            continue;
        }
        ++i;
    }
    if (copied == 0) return;  // nothing masked
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

void MaskEmails(std::string& text) {
    size_t from = 0;
    for (;;) {
        size_t at = from, atLen = 0;
        for (; at < text.size() && !(atLen = AtSignLength(text, at)); ++at) {
        }
        if (atLen == 0) return;
        size_t b = at;
        while (b > 0 && IsAddressChar(text[b - 1])) --b;
        size_t e = at + atLen;
        while (e < text.size() && IsAddressChar(text[e])) ++e;
        const std::string local = text.substr(b, at - b);
        const std::string domain = text.substr(at + atLen, e - at - atLen);
        const bool qualifies =
            !local.empty() && domain.find('.') != std::string::npos && domain.size() > 3;
        bool keep = false;
        if (qualifies && LowerBytes(domain).find(kOwnName) != std::string::npos)
            keep = LowerBytes(local) != kDemoLocalPart;
        if (qualifies && !keep) {
            text.replace(b, e - b, "<email>");
            from = b + 7;
        } else {
            from = std::max(e, at + atLen);
        }
    }
}

std::string ScrubText(const std::string& text, const std::vector<std::string>& logins) {
    return Scrubber(logins).Apply(text);
}

}  // namespace dkl
