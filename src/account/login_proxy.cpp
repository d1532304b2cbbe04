// Game login proxy: ticket list, connection handling, login rewrite and the
// client configuration's login service entry.
#include "account/login_proxy.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "dkl/build_settings.h"
#include "net/crypto.h"
#include "net/http.h"
#include "net/loopback.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/tick.h"

namespace dkl {
namespace {

struct ArmedLogin {
    std::string login;
    std::string ticket;
    uint32_t armedAt = 0;
};

constexpr uint32_t kTicketLifeMs = 600000;
constexpr int kHeadTimeoutMs = 10000;
constexpr int kUpstreamTimeoutMs = 15000;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
constexpr std::string_view kLoginPath = "/uid.php";

constexpr std::string_view k403 =
    "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k502 =
    "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::mutex g_armedMu;  // guards g_armed and g_lastTicket
std::vector<ArmedLogin> g_armed;
std::string g_lastTicket;  // the one handed out last, for the report scrubber

std::mutex g_startMu;  // serialises starts
NativeSocket g_listen = kNoSocket;
int g_port = 0;

// Caller holds g_armedMu.
void DropStale() {
    const uint32_t now = TickCount();
    std::erase_if(g_armed, [now](const ArmedLogin& a) {
        return a.ticket.empty() || now - a.armedAt >= kTicketLifeMs;
    });
}

// RFC 9110 token characters: what a request method may consist of.
bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                      std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// The target is appended to the auth base: it must be a plain path, or it
// could name another host ("@host/...") or smuggle lines into the request.
bool IsOriginPath(std::string_view t) {
    if (t.empty() || t[0] != '/') return false;
    for (unsigned char c : t)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

std::string QueryOf(const std::string& target) {
    size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Takes the ticket for a login under one hold of the mutex, so two logins
// never get the same one. False when no usable ticket is armed.
bool TakeTicket(const std::string& wanted, ArmedLogin& out) {
    std::lock_guard<std::mutex> lock(g_armedMu);
    DropStale();
    auto it = g_armed.begin();
    for (; it != g_armed.end(); ++it)
        if (AsciiLower(it->login) == wanted) break;
    // A client that names no login gets the one armed ticket; one that names
    // another account gets nothing, or any local program could take the
    // player's sign-in by asking for a login of its own.
    if (it == g_armed.end() && g_armed.size() == 1 && wanted.empty()) it = g_armed.begin();
    if (it == g_armed.end()) return false;
    out = *it;
    g_lastTicket = it->ticket;
    g_armed.erase(it);
    return true;
}

std::string_view Trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// "127.0.0.1:port" or "localhost:port" with the proxy's own port.
bool IsOwnHost(std::string_view value, int port) {
    size_t colon = value.rfind(':');
    if (colon == std::string_view::npos || port <= 0) return false;
    std::string host = AsciiLower(value.substr(0, colon));
    return (host == "127.0.0.1" || host == "localhost") &&
           value.substr(colon + 1) == std::to_string(port);
}

// Only the game client on this computer may talk to the proxy. A web page
// can reach 127.0.0.1 too, through a name that it re-points there (its Host
// then names that name) or with a request from its own origin (browsers send
// Origin with those); both are refused. A head without Host (an HTTP/1.0
// client) is allowed: browsers always send one. why names the refusal.
bool FromLocalClient(const std::string& head, int port, const char*& why) {
    int hosts = 0;
    bool hostOk = false;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        size_t eol = head.find("\r\n", pos + 2);
        if (eol == std::string::npos) break;
        std::string_view line(head.data() + pos + 2, eol - pos - 2);
        pos = eol;
        if (line.empty()) break;  // end of the head
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = AsciiLower(Trim(line.substr(0, colon)));
        if (name == "origin") {
            why = "Origin";
            return false;
        }
        if (name == "host") {
            ++hosts;
            hostOk = IsOwnHost(Trim(line.substr(colon + 1)), port);
        }
    }
    if (hosts > 1 || (hosts == 1 && !hostOk)) {
        why = "Host";
        return false;
    }
    return true;
}

bool HopByHopOrLength(std::string_view line) {
    size_t colon = line.find(':');
    std::string name = AsciiLower(line.substr(0, colon));
    return name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
           name == "content-length";
}

std::string BuildReply(const HttpRawResult& r) {
    std::string out = "HTTP/1.0 " + std::to_string(r.status) + " " +
                      (r.statusText.empty() ? std::string("OK") : r.statusText) + "\r\n";
    size_t pos = 0;
    while (pos < r.headers.size()) {
        size_t eol = r.headers.find("\r\n", pos);
        if (eol == std::string::npos) eol = r.headers.size();
        std::string_view line(r.headers.data() + pos, eol - pos);
        pos = eol + 2;
        if (line.empty() || HopByHopOrLength(line)) continue;
        out.append(line);
        out += "\r\n";
    }
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += r.body;
    return out;
}

size_t CountNonOverlapping(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string_view::npos;
         p = text.find(what, p + what.size()))
        ++n;
    return n;
}

void AcceptLoop(NativeSocket listener) {
    for (;;) {
        NativeSocket c = AcceptWait(listener, -1, nullptr);
        if (c == kNoSocket) {
            std::this_thread::sleep_for(kAcceptRetryPause);
            continue;
        }
        try {
            std::thread([c] { RunGuarded("authproxy", [c] { Serve(c); }); }).detach();
        } catch (const std::system_error&) {
            CloseSock(c);
        }
    }
}

}  // namespace

bool AuthProxyStart(int port) {
    std::lock_guard<std::mutex> lock(g_startMu);
    if (g_listen != kNoSocket) return true;
    int actual = 0;
    NativeSocket s = ListenLoopback(port, actual);
    if (s == kNoSocket) {
        Log("authproxy: порт 127.0.0.1:%d занят", port);
        return false;
    }
    // The port is known before the first connection is served: Serve
    // checks the Host header against it.
    g_port = actual;
    try {
        std::thread([s] { RunGuarded("authproxy", [s] { AcceptLoop(s); }); }).detach();
    } catch (const std::system_error&) {
        CloseSock(s);
        g_port = 0;
        return false;
    }
    g_listen = s;
    Log("authproxy: слушаю 127.0.0.1:%d -> %s", actual, Cfg().authBase.c_str());
    return true;
}

int AuthProxyPort() {
    std::lock_guard<std::mutex> lock(g_startMu);
    return g_port;
}

void AuthProxyArm(const std::string& login, const std::string& ticket) {
    std::lock_guard<std::mutex> lock(g_armedMu);
    DropStale();
    std::erase_if(g_armed,
                  [&login](const ArmedLogin& a) { return EqualsNoCaseAscii(a.login, login); });
    g_armed.push_back({login, ticket, TickCount()});
}

std::vector<std::string> AuthProxyTickets() {
    std::lock_guard<std::mutex> lock(g_armedMu);
    std::vector<std::string> out;
    for (const ArmedLogin& a : g_armed) out.push_back(a.ticket);
    if (!g_lastTicket.empty()) out.push_back(g_lastTicket);
    return out;
}

void AuthProxyClearForTest() {
    std::lock_guard<std::mutex> lock(g_armedMu);
    g_armed.clear();
    g_lastTicket.clear();
}

void Serve(NativeSocket s) {
    // Another user's program never gets to ask for a ticket.
    std::string peer;
    if (!PeerIsOwnUser(s, peer)) {
        LogLimited("authproxy: соединение от чужого пользователя (%s) — отказ", peer.c_str());
        CloseSock(s);
        return;
    }
    std::string head, method, target;
    if (!ReadHttpHead(s, head, kHeadTimeoutMs) || !ParseRequestLine(head, method, target) ||
        !IsToken(method) || !IsOriginPath(target)) {
        CloseSock(s);
        return;
    }
    const char* why = "";
    if (!FromLocalClient(head, AuthProxyPort(), why)) {
        LogLimited("authproxy: запрос не от клиента игры (%s) — отказ", why);
        SendAll(s, k403);
        CloseSock(s);
        return;
    }

    const bool intercept =
        StartsWith(target, kLoginPath) && QueryGet(ParseQuery(QueryOf(target)), "mode") == "login";
    if (intercept) {
        std::string wanted = AsciiLower(QueryGet(ParseQuery(QueryOf(target)), "login"));
        ArmedLogin entry;
        if (!TakeTicket(wanted, entry)) {
            LogLimited("authproxy: вход клиента без билета — отказ (войдите в лаунчере заново)");
            SendAll(s, k403);
            CloseSock(s);
            return;
        }
        target = RewriteLoginPath(target, entry.login, entry.ticket);
        Log("authproxy: вход клиента через %lu мс после запуска, подставлен билет для %s",
            static_cast<unsigned long>(TicksSince(entry.armedAt)), entry.login.c_str());
    }

    std::string base = Cfg().authBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpRawResult r = HttpRequestRaw(method, base + target, kUpstreamTimeoutMs);
    if (r.status == 0) {
        LogLimited("authproxy: авторизатор недоступен: %s", EscapeForLog(r.error).c_str());
        SendAll(s, k502);
        CloseSock(s);
        return;
    }

    std::string reply = BuildReply(r);
    SendAll(s, reply);
    // Logged before the close, so the line is there once the client sees
    // the end of the reply.
    if (intercept)
        Log("authproxy: ответ авторизатора HTTP %d, rsid= x%zu", r.status,
            CountNonOverlapping(reply, "rsid="));
    CloseSock(s);
}

std::string RewriteLoginPath(const std::string& target, const std::string& login,
                             const std::string& ticket) {
    size_t q = target.find('?');
    std::string path = target.substr(0, q);
    QueryPairs pairs = ParseQuery(q == std::string::npos ? std::string_view()
                                                         : std::string_view(target).substr(q + 1));
    const std::string digest = Md5Hex(login + build::kAppKey + ticket);

    bool hadLogin = false, hadPassw = false, hadAkey = false;
    for (auto& [key, value] : pairs) {
        if (key == "login") {
            value = login;
            hadLogin = true;
        } else if (key == "passw") {
            value = ticket;
            hadPassw = true;
        } else if (key == "akey") {
            value = digest;
            hadAkey = true;
        }
    }
    if (!hadLogin) pairs.emplace_back("login", login);
    if (!hadPassw) pairs.emplace_back("passw", ticket);
    if (!hadAkey) pairs.emplace_back("akey", digest);

    std::string out = path + "?";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += "&";
        out += UrlEncode(pairs[i].first) + "=" + UrlEncode(pairs[i].second);
    }
    return out;
}

bool EnsureClientRamblerProxy(const std::wstring& path, int port) {
    std::string text;
    if (!ReadFileAll(path, text)) {
        Log("ClientConfig.xml не прочитан");
        return false;
    }
    const std::string portText = std::to_string(port);
    const std::string block =
        "<Rambler>\r\n"
        "  <Address          Value=\"127.0.0.1\" />\r\n"
        "  <Port             Value=\"" +
        portText + "\" />\r\n</Rambler>";

    static constexpr std::string_view kOpen = "<Rambler>", kClose = "</Rambler>";
    size_t start = text.find(kOpen), end = text.find(kClose);
    std::string updated;
    if (start != std::string::npos && end != std::string::npos && start < end) {
        size_t after = end + kClose.size();
        std::string_view old = std::string_view(text).substr(start, after - start);
        if (old.find("\"127.0.0.1\"") != std::string_view::npos &&
            old.find("\"" + portText + "\"") != std::string_view::npos)
            return true;
        updated = text.substr(0, start) + block + text.substr(after);
    } else {
        updated = text + "\r\n" + block + "\r\n";
    }
    bool ok = WriteFileAtomic(path, updated);
    Log("ClientConfig.xml: вход клиента направлен на 127.0.0.1:%d (%s)", port,
        ok ? "ok" : "ошибка записи");
    return ok;
}

}  // namespace dkl
