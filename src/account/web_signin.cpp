/*
 * Signs in through the browser. RequestWebTicket takes a challenge nonce, opens a loopback
 * listener on a free port and opens the site's sign-in URL, which carries the nonce, device id,
 * challenge response, attestation digest, a random state and the receiver address. WaitForCallback
 * then accepts connections until one from this user's programs is a GET of "/" carrying that
 * state. ReadCallback turns that request's query into a ClearResult. Every connection that gets an
 * answer is answered with the page from WebSigninPage, and the listener is closed whatever the
 * outcome.
 */
#include "account/web_signin.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "config/config.h"
#include "net/crypto.h"
#include "net/loopback.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/tick.h"

namespace dkl {
namespace {

// A connection that sends no complete request head within 5 s is closed.
constexpr int kHeadTimeoutMs = 5000;

// Guards g_opener, which is replaced by SetWebOpenerForTest and read on each sign-in.
std::mutex g_openerMu;
std::function<void(const std::string&)> g_opener;

// Copies the opener under the lock and calls it outside, so a slow opener does not hold the mutex;
// with no opener set, the URL goes to OpenUrl.
void OpenSigninUrl(const std::string& url) {
    std::function<void(const std::string&)> opener;
    {
        std::lock_guard lk(g_openerMu);
        opener = g_opener;
    }
    if (opener)
        opener(url);
    else
        OpenUrl(url);
}

// HTTP/1.0 with Content-Length and Connection: close; the socket is closed here, so callers must
// not use it afterwards.
void Reply(NativeSocket s, int status, const std::string& html) {
    std::string out = "HTTP/1.0 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                      "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                      "Content-Length: " +
                      std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
    SendAll(s, out);
    CloseSock(s);
}

// Equal-time comparison, so the wait does not tell a guesser how much of
// the state was right. A missing state never matches.
bool SameState(std::string_view got, std::string_view want) {
    if (want.empty() || got.size() != want.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < want.size(); ++i)
        diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(want[i]);
    return diff == 0;
}

// strtoll's reading; 0 without digits or out of range.
int64_t ParseExp(const std::string& text) {
    // strtoll sets errno only on failure, so it is cleared first; "12abc" reads as 12, while ""
    // and "abc" read as 0.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return 0;
    return v;
}

// The callback's pairs become the result; the browser gets its page.
ClearResult ReadCallback(NativeSocket s, const QueryPairs& pairs) {
    ClearResult res;
    const std::string error = QueryGet(pairs, "error");
    const std::string ticket = QueryGet(pairs, "ticket");
    const std::string login = QueryGet(pairs, "login");
    const bool pending = QueryGet(pairs, "eula") == "pending";
    // An error from the site wins even when a ticket came with it.
    if (!error.empty()) {
        Reply(s, 400, WebSigninPage(false));
        res.error = "вход отклонён: " + error;
        return res;
    }
    // A login is always required; the ticket may be missing only when eula=pending, which is then
    // a success with an empty ticket.
    if (login.empty() || (ticket.empty() && !pending)) {
        Reply(s, 400, WebSigninPage(false));
        res.error = "сайт не выдал билет";
        return res;
    }
    Reply(s, 200, WebSigninPage(true));
    res.ok = true;
    res.ticket = ticket;
    res.login = login;
    res.device = QueryGet(pairs, "device");
    res.profile.email = AsciiLower(login);
    // A missing or unreadable pexp gives 0, which FetchProfile refuses without a request.
    res.profile.exp = ParseExp(QueryGet(pairs, "pexp"));
    res.profile.sig = QueryGet(pairs, "psig");
    if (pending) res.eula = {true, "", false, true};
    Log("webauth: билет получен для %s (device=%s)", login.c_str(),
        res.device.empty() ? "-" : "yes");
    return res;
}

// Waits for the callback that carries this state; everything else is
// answered with the failure page and the wait goes on.
ClearResult WaitForCallback(NativeSocket listener, const std::string& state,
                            const std::atomic<bool>& cancel, int timeoutMs) {
    ClearResult res;
    const uint32_t start = TickCount();
    for (;;) {
        if (cancel) {
            res.error = "вход через сайт отменён";
            return res;
        }
        // The deadline is measured from start on every pass, so refused connections do not extend
        // it.
        const int64_t left = int64_t(timeoutMs) - int64_t(TicksSince(start));
        if (left <= 0) {
            res.error = "не дождались входа на сайте";
            return res;
        }
        // A timeout or cancellation gives kNoSocket, and the loop then reports which one it was.
        NativeSocket s = AcceptWait(listener, int(left), &cancel);
        if (s == kNoSocket) continue;
        // The callback carries a device token: only the player's own
        // programs may deliver one, whoever else learnt the state.
        std::string peer;
        // Refused connections get no reply.
        if (!PeerIsOwnUser(s, peer)) {
            LogLimited("webauth: соединение от чужого пользователя (%s) — отказ", peer.c_str());
            CloseSock(s);
            continue;
        }
        std::string head, method, target;
        // An unreadable head or request line closes the connection without a reply.
        if (!ReadHttpHead(s, head, kHeadTimeoutMs) || !ParseRequestLine(head, method, target)) {
            CloseSock(s);
            continue;
        }
        // A target without '?' gives no pairs, so its state is empty and SameState refuses it.
        const size_t q = target.find('?');
        const std::string path = target.substr(0, q);
        const QueryPairs pairs =
            ParseQuery(q == std::string::npos ? "" : std::string_view(target).substr(q + 1));
        // Only a GET of the receiver's own address is the callback; the
        // browser's icon request and old tabs get the failure page.
        if (method != "GET" || path != "/" || !SameState(QueryGet(pairs, "state"), state)) {
            Reply(s, 404, WebSigninPage(false));
            continue;
        }
        // The first matching callback ends the wait, even when it carries an error.
        return ReadCallback(s, pairs);
    }
}

}  // namespace

// The page is built from fixed texts only; nothing from the request appears in it.
std::string WebSigninPage(bool success) {
    const char* heading = success ? "Вход выполнен" : "Не удалось войти";
    const char* text = success
                           ? "Вернитесь в лаунчер — игра запускается. Эту вкладку можно закрыть."
                           : "Вернитесь в лаунчер и попробуйте ещё раз.";
    return std::string(
               "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Draskel</title></head>"
               "<body style=\"font:16px sans-serif;background:#1b1d22;color:#ddd;text-align:center;"
               "padding-top:80px\"><h2>") +
           heading + "</h2><p>" + text + "</p></body></html>";
}

// An empty function restores OpenUrl.
void SetWebOpenerForTest(std::function<void(const std::string&)> opener) {
    std::lock_guard lk(g_openerMu);
    g_opener = std::move(opener);
}

ClearResult RequestWebTicket(const std::atomic<bool>& cancel, int timeoutMs) {
    ClearResult res;
    std::string nonce;
    // On failure GetChallenge fills res.error and res.needUpdate, and no port is opened.
    if (!GetChallenge(nonce, res.error, res.needUpdate)) return res;

    int port = 0;
    // Port 0 asks for any free port; the port chosen is written back to port.
    NativeSocket listener = ListenLoopback(0, port);
    if (listener == kNoSocket) {
        res.error = "не удалось открыть локальный порт для входа";
        return res;
    }
    // A fresh state for each attempt, which the callback must echo back exactly.
    const std::string state = RandomHex(16);
    const std::string hwid = DeviceHwid();
    const std::string response = ChallengeResponse(nonce, "webauth");
    // The URL has no room for a time text: the single-use nonce keeps the
    // attestation fresh.
    const std::string ab = AttestationDigest(nonce, hwid, "");
    const std::string receiver = "http://127.0.0.1:" + std::to_string(port) + "/";

    std::string url = Cfg().webAuthUrl;
    url += url.find('?') != std::string::npos ? "&" : "?";
    // Only ver and the receiver are URL-encoded; the other values go in as they are.
    url += "nonce=" + nonce + "&hwid=" + hwid + "&response=" + response +
           "&ver=" + UrlEncode(kLauncherVersion) + "&build=" + std::to_string(BuildNumber()) +
           "&ab=" + ab + "&cb=" + UrlEncode(receiver) + "&state=" + state;

    Log("webauth: открываю браузер, приёмник 127.0.0.1:%d", port);
    OpenSigninUrl(url);
    res = WaitForCallback(listener, state, cancel, timeoutMs);
    // Closed after every outcome, so a late browser redirect finds no receiver.
    CloseSock(listener);
    if (!res.ok) Log("webauth: %s", EscapeForLog(res.error).c_str());
    return res;
}

}  // namespace dkl
