// What the Linux and the Windows fake game client share: reading the login
// service out of Game/ClientConfig.xml and the text forms of their records
// and requests.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

namespace {

struct ClientConfig {
    bool read = false;
    std::string loginHost;
    std::string loginPort;
    std::string gameAddress;
};

// Value attribute of the first <name ...> element in text[from, limit).
inline std::string ValueOf(const std::string& text, size_t from, size_t limit,
                           const std::string& name) {
    size_t p = from;
    while (true) {
        p = text.find("<" + name, p);
        if (p == std::string::npos || p >= limit) return "";
        char next = p + 1 + name.size() < text.size() ? text[p + 1 + name.size()] : '>';
        if (next == ' ' || next == '\t' || next == '/' || next == '>') break;
        p += name.size() + 1;
    }
    size_t end = text.find('>', p);
    size_t v = text.find("Value=\"", p);
    if (v == std::string::npos || v > end) return "";
    size_t q = text.find('"', v + 7);
    return q == std::string::npos ? "" : text.substr(v + 7, q - v - 7);
}

inline void ParseClientConfig(const std::string& text, ClientConfig& c) {
    size_t r = text.find("<Rambler>"), re = text.find("</Rambler>");
    if (r != std::string::npos && re != std::string::npos && r < re) {
        c.loginHost = ValueOf(text, r, re, "Address");
        c.loginPort = ValueOf(text, r, re, "Port");
    }
    size_t cl = text.find("<Client>");
    if (cl != std::string::npos) {
        size_t limit = text.size();
        for (const char* stop : {"<Worlds>", "<Rambler>"}) {
            size_t s = text.find(stop, cl);
            if (s != std::string::npos && s < limit) limit = s;
        }
        c.gameAddress = ValueOf(text, cl, limit, "Address");
    }
}

inline std::string Esc(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else
            out.push_back(c);
    }
    return out;
}

inline std::string UrlEnc(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace
