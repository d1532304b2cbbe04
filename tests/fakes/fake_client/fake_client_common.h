// What the Linux and the Windows fake game client share: reading the login
// service out of Game/ClientConfig.xml and the text forms of their records
// and requests.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dkl/build_settings.h"

namespace {

// Given by each fake: its record line, MD5 in hex, a plain HTTP GET, and
// the login state its window shows.
void Record(const std::string& line);
std::string Md5Hex(const std::string& s);
bool HttpGet(const std::string& host, const std::string& port, const std::string& target,
             int& status, std::string& body, std::string& error);
void SetLoginState(const std::string& state);

// The window's design size and the boxes around the points a driven login
// clicks, in design units.
constexpr int kDesignW = 1066, kDesignH = 600;

struct Box {
    int l, t, r, b;
    bool Has(int x, int y) const { return x >= l && x <= r && y >= t && y <= b; }
};
constexpr Box kLoginBox{480, 264, 700, 288};
constexpr Box kPassBox{480, 295, 700, 319};
constexpr Box kEnterBox{610, 331, 700, 355};

// What a click at design point (dx, dy) does to the form: focuses a field or
// submits. The field's name for the record.
template <typename FormT>
const char* ClickForm(FormT& form, int dx, int dy, bool& submit) {
    submit = false;
    if (kLoginBox.Has(dx, dy)) {
        form.focus = 0;
        return "login";
    }
    if (kPassBox.Has(dx, dy)) {
        form.focus = 1;
        return "passw";
    }
    if (kEnterBox.Has(dx, dy)) {
        submit = true;
        return "enter";
    }
    return "none";
}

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

inline std::string Hex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// The addresses of host:port for a TCP connection (freeaddrinfo them), or
// nullptr with error set.
inline addrinfo* ResolveTcp(const std::string& host, const std::string& port,
                            std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        error = "resolve";
        return nullptr;
    }
    return res;
}

// The login request's target; akey is the digest the client computes from
// the login, the application key and the password.
inline std::string LoginTarget(const std::string& login, const std::string& passw,
                               const std::string& akey) {
    return "/uid.php?mode=login&login=" + UrlEnc(login) + "&passw=" + UrlEnc(passw) +
           "&akey=" + akey;
}

inline std::string HttpGetText(const std::string& host, const std::string& port,
                               const std::string& target) {
    return "GET " + target + " HTTP/1.0\r\nHost: " + host + ":" + port +
           "\r\nUser-Agent: DraskelClient/1\r\n\r\n";
}

// Status and body of a whole HTTP/1.0 reply; false when it is not one.
inline bool ParseHttpReply(const std::string& reply, int& status, std::string& body) {
    size_t sp = reply.find(' ');
    size_t head = reply.find("\r\n\r\n");
    if (sp == std::string::npos || head == std::string::npos) return false;
    status = std::atoi(reply.c_str() + sp + 1);
    body = reply.substr(head + 4);
    return true;
}

// Sends the login request to the service of Game/ClientConfig.xml and
// records what happened.
inline void LogIn(const ClientConfig& cfg, const std::string& login, const std::string& passw) {
    if (cfg.loginHost.empty() || cfg.loginPort.empty()) {
        Record("login error=no login service in Game/ClientConfig.xml");
        SetLoginState("no login service");
        return;
    }
    const std::string akey = Md5Hex(login + dkl::build::kAppKey + passw);
    const std::string target = LoginTarget(login, passw, akey);
    Record("login send to=" + cfg.loginHost + ":" + cfg.loginPort + " login=" + login);
    int status = 0;
    std::string body, error;
    if (!HttpGet(cfg.loginHost, cfg.loginPort, target, status, body, error)) {
        Record("login error=" + error);
        SetLoginState("login failed: " + error);
        return;
    }
    Record("login status=" + std::to_string(status) + " body=" + Esc(body));
    const bool in = status == 200 && body.find("rsid=") != std::string::npos;
    SetLoginState(in ? "logged in" : "login refused (HTTP " + std::to_string(status) + ")");
}

}  // namespace
