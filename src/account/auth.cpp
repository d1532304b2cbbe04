/*
 * Talks to the authorization service over HTTP on behalf of the launcher. Every signed call first
 * fetches a one-time nonce from the challenge endpoint, then POSTs a JSON body holding the device
 * id, version, build, an HMAC challenge response, an attestation digest and per-call fields.
 * SignedPost handles the transport and the JSON parsing. SignedCall turns the resulting Exchange
 * into a typed result and hands the parsed reply to a per-endpoint lambda, which maps "ok" or an
 * "error" code to result fields and user-facing messages. A mutex-guarded server name and client
 * hash, stored by SetClientContext, are snapshotted into clearance, session and test-access
 * requests.
 */
#include "account/auth.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "dkl/build_settings.h"
#include "net/crypto.h"
#include "net/http.h"
#include "util/log.h"
#include "util/version.h"

namespace dkl {
namespace {

using json = nlohmann::json;

// Timeout in milliseconds for the challenge GET and the signed POSTs; logout passes its own 8000.
constexpr int kTimeoutMs = 15000;
constexpr char kBadReply[] = "некорректный ответ авторизатора";
constexpr char kAttestMsg[] = "не пройдена проверка подлинности лаунчера";
constexpr char kNeedUpdate[] = "требуется обновление лаунчера";

// Guards both context strings so a request on another thread always reads a matching server/hash
// pair; until SetClientContext runs, both are empty.
std::mutex g_ctxMu;
std::string g_ctxServer;
std::string g_ctxHash;

// Copies under the lock so callers hold snapshots and never keep the mutex across an HTTP call.
void ClientContext(std::string& server, std::string& hash) {
    std::lock_guard lk(g_ctxMu);
    server = g_ctxServer;
    hash = g_ctxHash;
}

// Members common to every signed request. nlohmann's default object is an
// ordered map, so dump() writes members in ascending byte order.
json SignedBody(const std::string& nonce, const std::string& subject) {
    // Fetched once and passed to Attestation, so the "hwid" member and the attestation digest are
    // built from the same value.
    std::string hwid = DeviceHwid();
    std::string ab, tc;
    Attestation(nonce, hwid, ab, tc);
    json b = json::object();
    b["hwid"] = hwid;
    b["nonce"] = nonce;
    b["response"] = ChallengeResponse(nonce, subject);
    b["ver"] = kLauncherVersion;
    b["build"] = BuildNumber();
    b["ab"] = ab;
    b["tc"] = tc;
    return b;
}

// Parses a reply body; false (and the caller reports kBadReply) when it is
// not JSON.
bool ParseReply(const std::string& body, json& out) {
    // With allow_exceptions set to false, invalid JSON yields a discarded value instead of
    // throwing; nullptr means no parser callback.
    out = json::parse(body, nullptr, false);
    return !out.is_discarded();
}

// sent is true only when an HTTP answer arrived and its body parsed; otherwise error carries the
// reason.
struct Exchange {
    bool sent = false;       // an HTTP answer arrived
    std::string error;       // transport or challenge error
    bool needUpdate = false;
    json reply;
};

// Challenge, then POST of the signed body. On success reply holds the
// parsed answer whatever its status.
Exchange SignedPost(const char* endpoint, const char* subject, json extra) {
    Exchange ex;
    std::string nonce;
    if (!GetChallenge(nonce, ex.error, ex.needUpdate)) return ex;
    json body = SignedBody(nonce, subject);
    // Per-call members are merged last, so an extra key with the same name as a base member
    // replaces it.
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    std::string text;
    try {
        // dump() throws on strings that are not valid UTF-8; that case is reported to the user
        // instead of being sent.
        text = body.dump();
    } catch (const json::exception&) {
        ex.error = "недопустимые символы в запросе";
        return ex;
    }
    HttpResult r = HttpRequest("POST", AuthBase() + endpoint, text, "application/json", kTimeoutMs);
    // Status 0 means no HTTP answer arrived. Other statuses are not rejected here: a parsed body
    // from a 403, for example, still reaches the reader, which looks only at "ok" and "error".
    if (r.status == 0) {
        ex.error = r.error;
        return ex;
    }
    if (!ParseReply(r.body, ex.reply)) {
        ex.error = kBadReply;
        return ex;
    }
    ex.sent = true;
    return ex;
}

// Posts a signed request and reads the reply with read(reply, res). A
// transport or challenge failure leaves its text (and the update flag, for
// results that have one) in res; a reply of the wrong shape resets res to
// kBadReply.
template <class Result, class Read>
Result SignedCall(const char* endpoint, const char* subject, json extra, Read read) {
    Result res;
    Exchange ex = SignedPost(endpoint, subject, std::move(extra));
    if (!ex.sent) {
        res.error = ex.error;
        // The requires-expression copies the update flag only when Result has a needUpdate member;
        // other result types compile without it.
        if constexpr (requires { res.needUpdate; }) res.needUpdate = ex.needUpdate;
        return res;
    }
    try {
        read(ex.reply, res);
    } catch (const json::exception&) {
        // A json::exception from the reader means a wrongly typed field. Resetting to a default
        // Result discards any fields already filled, so a half-read reply never reports ok.
        res = Result();
        res.error = kBadReply;
    }
    return res;
}

}  // namespace

int BuildNumber() { return AppBuild(); }

// Strips every trailing slash so that endpoint paths beginning with "/" join cleanly: "host/api//"
// becomes "host/api".
std::string AuthBase() {
    std::string b = Cfg().authBase;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

void SetClientContext(const std::string& server, const std::string& hash) {
    std::lock_guard lk(g_ctxMu);
    g_ctxServer = server;
    g_ctxHash = hash;
}

// The subject is the login for clearance and a fixed word for the other calls, so each response is
// tied to one nonce, subject, device and version.
std::string ChallengeResponse(const std::string& nonce, const std::string& subject) {
    return HmacSha256Hex(build::kAuthSecret, nonce + "|" + subject + "|" + DeviceHwid() + "|" + kLauncherVersion);
}

// Attestation: "tc" is the request time (Unix seconds, decimal) and "ab" the
// HMAC-SHA-256, keyed with the build's attestation key, of
// "nonce|hwid|version|build|tc". The service holds the same key per build,
// recomputes "ab", and refuses a stale "tc"; the nonce makes every value
// single-use.
void Attestation(const std::string& nonce, const std::string& hwid, std::string& ab, std::string& tc) {
    // Decimal seconds from std::time; the same tc string must be sent as "tc", because the digest
    // covers it.
    tc = std::to_string(static_cast<long long>(std::time(nullptr)));
    ab = AttestationDigest(nonce, hwid, tc);
}

std::string AttestationDigest(const std::string& nonce, const std::string& hwid,
                              const std::string& tc) {
    return HmacSha256Hex(build::kAttestKey, nonce + "|" + hwid + "|" + kLauncherVersion + "|" +
                                                std::to_string(BuildNumber()) + "|" + tc);
}

// Returns def when obj is not an object, the key is missing or the value is not a string; a number
// 5 under the key gives def, not "5".
std::string JsonText(const json& obj, const char* key, const std::string& def) {
    if (!obj.is_object()) return def;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return def;
    return it->get<std::string>();
}

// Accepts JSON integers or decimal strings. strtoll reads "12abc" as 12 and "abc" as 0; floats
// such as 3.5, booleans and absent keys give 0.
int64_t JsonInt(const json& obj, const char* key) {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
        return it->get<int64_t>();
    }
    if (it->is_string()) return std::strtoll(it->get_ref<const std::string&>().c_str(), nullptr, 10);
    return 0;
}

// A missing or non-object "profile" yields a default token; missing fields inside it become "" or
// 0.
ProfileToken ParseProfile(const json& reply) {
    ProfileToken t;
    if (!reply.is_object()) return t;
    auto it = reply.find("profile");
    if (it == reply.end() || !it->is_object()) return t;
    t.email = JsonText(*it, "email", "");
    t.exp = JsonInt(*it, "exp");
    t.sig = JsonText(*it, "sig", "");
    return t;
}

// Throws on a wrongly typed "accepted"/"required"; callers catch.
EulaState ParseEula(const json& reply) {
    // value() supplies accepted=true and required=false when absent. An empty or missing version
    // then forces accepted, so {"accepted":false} without a version still reads as accepted.
    EulaState e;
    if (!reply.is_object()) return e;
    auto it = reply.find("eula");
    if (it == reply.end() || !it->is_object()) return e;
    e.present = true;
    e.version = JsonText(*it, "version", "");
    e.accepted = it->value("accepted", true);
    e.required = it->value("required", false);
    if (e.version.empty()) e.accepted = true;
    return e;
}

bool GetChallenge(std::string& nonce, std::string& error, bool& needUpdate) {
    needUpdate = false;
    // The version goes in the query so the service can demand an update before any signed request
    // is built.
    HttpResult r = HttpRequest("GET", AuthBase() + "/launcher/challenge?ver=" + kLauncherVersion, "", "", kTimeoutMs);
    if (r.status == 0) {
        error = r.error;
        return false;
    }
    // Unlike SignedPost, any non-2xx status fails the challenge outright.
    if (r.status < 200 || r.status > 299) {
        error = "авторизатор недоступен (HTTP " + std::to_string(r.status) + ")";
        return false;
    }
    json reply;
    if (!ParseReply(r.body, reply)) {
        error = kBadReply;
        return false;
    }
    nonce = JsonText(reply, "nonce", "");
    if (nonce.empty()) {
        error = "сервер не выдал challenge";
        return false;
    }
    std::string required = JsonText(reply, "ver_required", "");
    // Exact string comparison: any different required version, older or newer, sets needUpdate.
    if (!required.empty() && required != kLauncherVersion) {
        needUpdate = true;
        error = "требуется обновление лаунчера (нужна версия " + required + ")";
        return false;
    }
    return true;
}

ClearResult RequestClearance(const std::string& login, const std::string& password, std::string& canonicalLogin) {
    std::string server, hash;
    ClientContext(server, hash);
    json extra = {{"login", login}, {"passw", password}, {"client_hash", hash}, {"server", server}};
    // The challenge subject is the login as typed, not the canonical login the service may return.
    return SignedCall<ClearResult>("/launcher/clear", login.c_str(), std::move(extra),
                                    [&](const json& r, ClearResult& res) {
        // value() throws if "ok" exists but is not a boolean, or if the reply is not an object;
        // SignedCall turns that into kBadReply.
        if (r.value("ok", false)) {
            res.ok = true;
            // Prefers the service's spelling of the login and falls back to the typed one;
            // canonicalLogin is written only on this success path.
            res.login = JsonText(r, "login", login);
            canonicalLogin = res.login;
            res.ticket = JsonText(r, "ticket", "");
            res.device = JsonText(r, "device", "");
            res.profile = ParseProfile(r);
            res.eula = ParseEula(r);
            Log("clearance ok login=%s ticket=%s device=%s", login.c_str(), res.ticket.empty() ? "-" : "yes",
                res.device.empty() ? "-" : "yes");
            return;
        }
        // A reply without "error" gets the default refusal text; unknown codes are shown to the
        // user verbatim.
        std::string code = JsonText(r, "error", "отказано");
        if (code == "version") {
            res.needUpdate = true;
            res.error = kNeedUpdate;
        } else if (code == "bad_credentials") {
            res.error = "неверный логин или пароль";
        } else if (code == "banned") {
            res.error = "учётная запись заблокирована";
        } else if (code == "attest") {
            res.error = kAttestMsg;
        } else {
            res.error = code;
        }
        Log("clearance fail login=%s err=%s", login.c_str(), EscapeForLog(code).c_str());
    });
}

SessionResult RequestSession(const std::string& device, bool wantTicket) {
    SessionResult res;
    // Without a stored device no request is made; relogin tells the caller to run clearance again.
    if (device.empty()) {
        res.relogin = true;
        res.error = "нужен вход";
        return res;
    }
    std::string server, hash;
    ClientContext(server, hash);
    json extra = {{"device", device}, {"client_hash", hash}, {"server", server}, {"ticket", wantTicket}};
    return SignedCall<SessionResult>("/launcher/session", "session", std::move(extra),
                                    [&](const json& r, SessionResult& res) {
        if (r.value("ok", false)) {
            res.ok = true;
            res.login = JsonText(r, "login", "");
            res.ticket = JsonText(r, "ticket", "");
            res.profile = ParseProfile(r);
            res.eula = ParseEula(r);
            return;
        }
        std::string code = JsonText(r, "error", "отказано");
        Log("session fail err=%s", EscapeForLog(code).c_str());
        // Marks the agreement present and unaccepted even when the reply has no "eula" object, so
        // the caller always gets a state that needs acceptance.
        if (code == "eula") {
            res.eulaRequired = true;
            res.eula = ParseEula(r);
            res.eula.present = true;
            res.eula.accepted = false;
            res.error = "примите лицензионное соглашение";
        } else if (code == "device") {
            res.relogin = true;
            res.error = "вход истёк — войдите снова";
        } else if (code == "version") {
            res.needUpdate = true;
            res.error = kNeedUpdate;
        } else if (code == "banned") {
            // Here a ban also sets relogin, whereas clearance only reports the error.
            res.relogin = true;
            res.error = "учётная запись заблокирована";
        } else if (code == "attest") {
            res.error = kAttestMsg;
        } else {
            res.error = code;
        }
    });
}

EulaAcceptResult RequestEulaAccept(const std::string& device, const std::string& version) {
    EulaAcceptResult res;
    if (device.empty()) {
        res.relogin = true;
        res.error = "нужен вход";
        return res;
    }
    // No server or client hash is sent with acceptance, unlike the other signed calls.
    json extra = {{"device", device}, {"version", version}, {"accept", true}};
    return SignedCall<EulaAcceptResult>("/launcher/eula", "eula", std::move(extra),
                                    [&](const json& r, EulaAcceptResult& res) {
        if (r.value("ok", false)) {
            res.ok = true;
            res.eula = ParseEula(r);
            Log("соглашение принято, версия %s", version.c_str());
            return;
        }
        std::string code = JsonText(r, "error", "отказано");
        Log("%s fail err=%s", "eula", EscapeForLog(code).c_str());
        if (code == "device") {
            res.relogin = true;
            res.error = "вход истёк — войдите снова";
        } else if (code == "banned") {
            res.relogin = true;
            res.error = "учётная запись заблокирована";
        } else if (code == "version") {
            res.needUpdate = true;
            res.error = kNeedUpdate;
        } else if (code == "attest") {
            res.error = kAttestMsg;
        } else if (code == "not_found") {
            res.error = "авторизатор пока не поддерживает эту функцию";
        } else if (code == "unavailable") {
            res.error = "сервис временно недоступен, попробуйте позже";
        } else if (code == "eula_version") {
            // changed reports that the version being accepted no longer matches the service's
            // current agreement.
            res.changed = true;
            res.error = "соглашение обновилось — прочитайте новую редакцию";
        } else {
            res.error = code;
        }
    });
}

TestAccess RequestTestAccess(const std::string& device, bool checkOnly, const std::vector<std::string>& via) {
    TestAccess res;
    if (device.empty()) {
        res.error = "нужен вход";
        return res;
    }
    std::string server, hash;
    ClientContext(server, hash);
    json extra = {{"device", device}, {"client_hash", hash}};
    // "check" and "via" are added only when used, so the body omits them otherwise.
    if (checkOnly) extra["check"] = true;
    if (!via.empty()) extra["via"] = via;
    return SignedCall<TestAccess>("/launcher/testaccess", "testaccess", std::move(extra),
                                    [&](const json& r, TestAccess& res) {
        if (r.value("ok", false)) {
            res.ok = true;
            res.login = JsonText(r, "login", "");
            res.ticket = JsonText(r, "ticket", "");
            res.host = JsonText(r, "host", "");
            // A non-numeric "port" makes value() throw, which yields kBadReply.
            res.port = r.value("port", 0);
            std::string upd = JsonText(r, "update", "");
            // Splits on the last colon: "h:25565" gives host "h" and port 25565, "a:b:80" gives
            // "a:b" and 80. Without a colon both update fields keep their defaults; atoi turns
            // non-digits into 0.
            size_t colon = upd.rfind(':');
            if (colon != std::string::npos) {
                res.updateHost = upd.substr(0, colon);
                res.updatePort = std::atoi(upd.c_str() + colon + 1);
            }
            return;
        }
        // Unlike the other calls, the default code is "denied", so a reply lacking "error" counts
        // as an access refusal.
        std::string code = JsonText(r, "error", "denied");
        if (code == "denied") {
            res.denied = true;
            res.error = "нет доступа к тестовому серверу";
        } else {
            res.error = code;
        }
    });
}

void RequestLogout(const std::string& device) {
    if (device.empty()) return;
    // Unsigned and with no challenge; the HTTP result is ignored, so logout never reports failure.
    json body = {{"device", device}};
    std::string text;
    try {
        text = body.dump();
    } catch (const json::exception&) {
        return;
    }
    HttpRequest("POST", AuthBase() + "/launcher/logout", text, "application/json", 8000);
}

}  // namespace dkl
