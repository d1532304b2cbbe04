// Rules of the HTTPS client above the platform's HTTP stack: URL policy,
// proxy choice, the one retry with the launcher's own roots, error texts,
// the body cap and the download/resume rules.
#include "net/http.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "config/config.h"
#include "net/http_testing.h"
#include "net/http_transport.h"
#include "net/socks_bridge.h"
#include "net/tls_roots.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

namespace hp = http_platform;

std::string g_ua = "DKLauncher";
bool g_allowHttp = false;

std::string SendErrorText(const hp::Outcome& o) {
    switch (o.failure) {
        case hp::Failure::Open:
            return o.openError;
        case hp::Failure::Timeout:
            return "сервер не отвечает (таймаут)";
        case hp::Failure::NoConnection:
            return "нет связи с сервером";
        case hp::Failure::Secure:
            return "ошибка проверки сертификата сервера";
        case hp::Failure::CertRejected:
            return "сертификат сервера не прошёл проверку";
        case hp::Failure::Handshake:
            return "не удалось установить защищённое соединение: в Windows 7 включите TLS 1.2 — "
                   "установите обновление KB3140245 из Центра обновления Windows";
        default:
            return LastErr("запрос");
    }
}

// URL policy and proxy choice. False with error set when nothing may be sent.
bool Prepare(const std::string& method, const std::string& url, int timeoutMs, hp::Request& req,
             std::string& error) {
    req.method = method;
    req.url = url;
    req.timeoutMs = timeoutMs;
    req.ua = g_ua;
    req.allowHttp = g_allowHttp;
    if (!hp::CrackUrl(url, req.parts)) {
        error = "неверный адрес";
        return false;
    }
    if (!req.parts.https && !g_allowHttp) {
        error = "разрешён только HTTPS";
        return false;
    }
    // The system's proxy settings are never consulted: direct, or the local
    // bridge to the player's SOCKS5 proxy.
    const std::string socks = Cfg().socksProxy;
    std::string host;
    int port = 0;
    if (!ParseHostPort(socks, host, port)) return true;
    // "<local>" bypass: names without a dot go direct.
    if (req.parts.host.find('.') == std::string::npos) return true;
    int bridge = SocksBridgeEnsure(host, port);
    if (bridge == 0) {
        error = "SOCKS-прокси недоступен (" + socks + ")";
        return false;
    }
    req.proxy = "127.0.0.1:" + std::to_string(bridge);
    return true;
}

// Sends the request and lets sink take the response. After a certificate
// failure of the platform's trust store the request is repeated once with
// the launcher's own roots; once that has worked, the whole process uses
// them. False with error set when no response arrived.
bool OpenSend(hp::Request& req, hp::Sink& sink, hp::Outcome& out, std::string& error) {
    bool useOwn = TlsOwnRootsSticky() || TlsOwnRootsForced();
    req.ownRoots = useOwn && req.parts.https;
    out = hp::Perform(req, sink);
    if (out.responded) return true;
    error = SendErrorText(out);
    if (useOwn || out.failure != hp::Failure::Secure || !req.parts.https) return false;

    req.ownRoots = true;
    hp::Outcome retry = hp::Perform(req, sink);
    out = retry;
    if (retry.responded) {
        error.clear();
        if (TlsOwnRootsSwitchOn())
            Log("TLS: в Windows нет корня сертификата сайта — проверка по корням ISRG из лаунчера");
        return true;
    }
    error = SendErrorText(retry);
    if (retry.failure != hp::Failure::CertRejected)
        Log("TLS: повтор с корнями лаунчера не удался: %s", error.c_str());
    return false;
}

// Value of the first header line called name (lower case, with its colon),
// without the blanks around it.
bool HeaderValue(const std::string& raw, std::string_view name, std::string_view& value) {
    for (size_t pos = 0; pos < raw.size();) {
        size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) eol = raw.size();
        std::string_view line(raw.data() + pos, eol - pos);
        pos = eol + 2;
        if (line.size() <= name.size()) continue;
        bool match = true;
        for (size_t i = 0; i < name.size() && match; ++i)
            match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == name[i];
        if (!match) continue;
        value = line.substr(name.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        return true;
    }
    return false;
}

// The decimal number at the start of text, which then starts after it;
// false without digits or with more than 19 of them.
bool TakeNumber(std::string_view& text, uint64_t& n) {
    size_t i = 0;
    n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (i == 19) return false;
        n = n * 10 + static_cast<uint64_t>(text[i++] - '0');
    }
    text.remove_prefix(i);
    return i > 0;
}

// Content-Length of a header block; false when absent or not a plain number.
bool ContentLength(const std::string& raw, uint64_t& length) {
    std::string_view v;
    return HeaderValue(raw, "content-length:", v) && TakeNumber(v, length) && v.empty();
}

// Collects an in-memory body up to the cap. A declared length lets the body
// be allocated once: large bodies (manifests) are not copied while growing.
class BodySink : public hp::Sink {
  public:
    BodySink(size_t cap, bool head) : cap_(cap), head_(head) {}

    int status = 0;
    std::string statusText, rawHeaders, body;
    bool tooBig = false;

    bool OnResponse(int st, const std::string& text, const std::string& raw) override {
        status = st;
        statusText = text;
        rawHeaders = raw;
        uint64_t length = 0;
        if (!head_ && ContentLength(raw, length)) {
            if (length > cap_) {
                tooBig = true;  // no need to read what would be refused
                return false;
            }
            body.reserve(static_cast<size_t>(length));
        }
        return true;
    }
    bool OnData(const char* data, size_t n) override {
        if (n > cap_ - body.size()) {
            tooBig = true;
            return false;
        }
        body.append(data, n);
        return true;
    }

  private:
    size_t cap_;
    bool head_;
};

// status/body/error of an in-memory exchange after OpenSend succeeded.
void FinishBody(const hp::Outcome& o, BodySink& sink, int& status, std::string& body,
                std::string& error) {
    status = sink.status;
    if (sink.tooBig) {
        status = 0;
        error = "слишком большой ответ";
        return;
    }
    if (o.failure != hp::Failure::None) {
        status = 0;
        error = LastErr("чтение");
        return;
    }
    body = std::move(sink.body);
}

// ---- Redirects of requests that send something ------------------------------

constexpr int kMaxUploadRedirects = 10;

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Value of the first Location header of a raw header block; empty if none.
std::string LocationOf(const std::string& raw) {
    std::string_view v;
    return HeaderValue(raw, "location:", v) ? std::string(v) : std::string();
}

// The absolute URL a Location names, seen from the URL that was asked for.
std::string ResolveLocation(const std::string& from, const std::string& loc) {
    const size_t schemeEnd = from.find("://");
    if (loc.empty() || schemeEnd == std::string::npos) return {};
    if (loc.find("://") != std::string::npos) return loc;
    if (loc.rfind("//", 0) == 0) return from.substr(0, schemeEnd + 1) + loc;
    size_t pathAt = from.find_first_of("/?#", schemeEnd + 3);
    const std::string origin = from.substr(0, pathAt);
    if (loc[0] == '/') return origin + loc;
    std::string dir = "/";
    if (pathAt != std::string::npos && from[pathAt] == '/') {
        const size_t pathEnd = from.find_first_of("?#", pathAt);
        const std::string path = from.substr(pathAt, pathEnd - pathAt);
        dir = path.substr(0, path.rfind('/') + 1);
    }
    return origin + dir + loc;
}

bool SameOrigin(const hp::Url& a, const hp::Url& b) {
    if (a.https != b.https || a.port != b.port || a.host.size() != b.host.size()) return false;
    for (size_t i = 0; i < a.host.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a.host[i])) !=
            std::tolower(static_cast<unsigned char>(b.host[i])))
            return false;
    return true;
}

std::string HeadersFromRaw(const std::string& raw) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string::npos) return {};
    std::string h = raw.substr(eol + 2);
    while (h.size() >= 4 && h.compare(h.size() - 4, 4, "\r\n\r\n") == 0) h.resize(h.size() - 2);
    return h;
}

// The rules every ranged GET shares: 416 means nothing is left past the
// offset (the resource is complete), anything but 200 or 206 fails, a 200
// starts again from byte 0, and each read checks the cancel flag and the
// size bound before the subclass takes the bytes.
class RangedSink : public hp::Sink {
  public:
    int status = 0;
    std::string error;
    bool failed = false;  // status and error are final
    bool cancelled = false;
    bool taking = false;    // the body is being taken
    bool oversize = false;  // stopped at the size bound

    bool OnResponse(int st, const std::string&, const std::string&) override {
        status = st;
        if (st == 416) {
            status = 200;
            return false;
        }
        if (st != 200 && st != 206) {
            error = "HTTP " + std::to_string(st);
            failed = true;
            return false;
        }
        size_ = st == 206 && offset_ > 0 ? offset_ : 0;
        if (!Begin(size_)) return false;
        taking = true;
        return true;
    }

    bool OnData(const char* data, size_t n) override {
        if (cancel_.load()) {
            cancelled = true;
            return false;
        }
        if (max_ > 0 && size_ + n > max_) {
            oversize = true;
            return Fail("ответ сервера больше ожидаемого");
        }
        if (!Take(data, n)) return false;
        size_ += n;
        return true;
    }

  protected:
    RangedSink(uint64_t offset, uint64_t maxBytes, std::atomic<bool>& cancel)
        : offset_(offset), max_(maxBytes), cancel_(cancel) {}
    // The body starts at byte from. false stops (after Fail).
    virtual bool Begin(uint64_t from) = 0;
    // One read of the body. false stops (after Fail).
    virtual bool Take(const char* data, size_t n) = 0;
    bool Fail(std::string text) {
        status = 0;
        error = std::move(text);
        failed = true;
        return false;
    }

  private:
    uint64_t offset_;
    uint64_t max_;
    uint64_t size_ = 0;
    std::atomic<bool>& cancel_;
};

// status and error of a ranged GET once the exchange is over.
void FinishRanged(const RangedSink& sink, const hp::Outcome& o, const std::atomic<bool>& cancel,
                  HttpResult& r) {
    r.status = sink.status;
    if (sink.failed) {
        r.error = sink.error;
    } else if (sink.cancelled || (sink.taking && cancel.load())) {
        // The read that would have seen the end is checked like any other.
        r.status = 0;
        r.error = "отменено";
    } else if (o.failure != hp::Failure::None && !o.stopped) {
        r.status = 0;
        r.error = LastErr("загрузка");
    }
}

class DownloadSink : public RangedSink {
  public:
    DownloadSink(const std::wstring& path, uint64_t have, uint64_t maxBytes,
                 const HttpProgress& progress, std::atomic<bool>& cancel)
        : RangedSink(have, maxBytes, cancel), path_(path), progress_(progress) {}

    bool useless = false;  // the file on disk is no good for resuming

    void Close() { file_.Close(); }

  private:
    bool Begin(uint64_t from) override {
        bool resume = from > 0;
        if (resume && progress_) progress_(0);
        if (!file_.Open(path_, resume)) return Fail(LastErr("запись файла"));
        return true;
    }

    bool Take(const char* data, size_t n) override {
        if (!file_.Write(data, n)) {
            useless = true;  // a full disk stays full while the bytes stay
            return Fail(LastErr("запись файла"));
        }
        if (progress_) progress_(n);
        return true;
    }

    std::wstring path_;
    const HttpProgress& progress_;
    hp::DownloadFile file_;
};

class StreamAdapter : public RangedSink {
  public:
    StreamAdapter(HttpStreamSink& sink, uint64_t offset, uint64_t maxBytes,
                  std::atomic<bool>& cancel)
        : RangedSink(offset, maxBytes, cancel), sink_(sink) {}

  private:
    bool Begin(uint64_t from) override { return sink_.Begin(from) || Fail(sink_.error); }
    bool Take(const char* data, size_t n) override {
        return sink_.Data(data, n) || Fail(sink_.error);
    }
    HttpStreamSink& sink_;
};

}  // namespace

namespace http_platform {

bool DeclaredBodyLength(const std::string& raw, uint64_t& length) {
    std::string_view v;
    if (HeaderValue(raw, "content-length:", v)) return TakeNumber(v, length) && v.empty();
    if (!HeaderValue(raw, "content-range:", v) || v.substr(0, 6) != "bytes ") return false;
    v.remove_prefix(6);
    uint64_t first = 0, last = 0;
    if (!TakeNumber(v, first) || v.empty() || v.front() != '-') return false;
    v.remove_prefix(1);
    if (!TakeNumber(v, last) || v.empty() || v.front() != '/' || last < first) return false;
    length = last - first + 1;
    return true;
}

}  // namespace http_platform

void HttpSetUserAgent(const std::string& ua) {
    g_ua = ua;
}

void HttpAllowPlainHttp(bool allow) {
    g_allowHttp = allow;
}

std::string LastErr(const char* what) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s: ошибка %lu", what, hp::LastError());
    std::string s(buf);
    // A cut inside a UTF-8 sequence would show as garbage: drop the partial
    // character.
    if (s.size() == sizeof buf - 1) {
        size_t i = s.size();
        while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
        if (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0x80)) {
            unsigned char lead = static_cast<unsigned char>(s[i - 1]);
            size_t need = (lead & 0xE0) == 0xC0   ? 2
                          : (lead & 0xF0) == 0xE0 ? 3
                          : (lead & 0xF8) == 0xF0 ? 4
                                                  : 1;
            if (s.size() - (i - 1) < need) s.resize(i - 1);
        }
    }
    return s;
}

void HttpForgetTrustStoreForTest() {
    hp::ForgetTrustStore();
}

HttpResult HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const std::string& contentType, int timeoutMs, size_t bodyCap) {
    HttpResult r;
    hp::Request req;
    if (!Prepare(method, url, timeoutMs, req, r.error)) return r;
    // What a request sends (a password, a report) goes only to the origin it
    // was addressed to: the stack follows none of its redirects, they are
    // looked at here, and one to another origin fails without sending.
    const bool upload = method != "GET" && method != "HEAD";
    req.noRedirects = upload;
    std::string sendBody = body, type = contentType;
    for (int hop = 0;; ++hop) {
        req.headers = "Accept: application/json\r\n";
        if (!type.empty()) req.headers += "Content-Type: " + type + "\r\n";
        req.body = &sendBody;
        BodySink sink(bodyCap, req.method == "HEAD");
        hp::Outcome o;
        if (!OpenSend(req, sink, o, r.error)) return r;
        const std::string location = LocationOf(sink.rawHeaders);
        if (!upload || !IsRedirect(sink.status) || location.empty()) {
            FinishBody(o, sink, r.status, r.body, r.error);
            return r;
        }
        const std::string next = ResolveLocation(req.url, location);
        hp::Url to;
        if (next.empty() || !hp::CrackUrl(next, to) || !SameOrigin(req.parts, to)) {
            Log("http: %s %s перенаправлен (%d) на другой адрес — не отправлено",
                req.method.c_str(), req.parts.host.c_str(), sink.status);
            r.status = 0;
            r.error = "сервер перенаправил отправку на другой адрес — отправка отменена";
            return r;
        }
        if (hop + 1 >= kMaxUploadRedirects) {
            r.status = 0;
            r.error = "слишком много перенаправлений";
            return r;
        }
        // 301-303 turn the request into a GET without a body, as the
        // platforms' stacks do; 307 and 308 send it again as it was.
        if (sink.status <= 303 && req.method != "HEAD") {
            req.method = "GET";
            sendBody.clear();
            type.clear();
        }
        req.url = next;
        req.parts = to;
    }
}

HttpRawResult HttpRequestRaw(const std::string& method, const std::string& url, int timeoutMs) {
    HttpRawResult r;
    hp::Request req;
    if (!Prepare(method, url, timeoutMs, req, r.error)) return r;
    req.noRedirects = true;
    BodySink sink(kHttpBodyCap, method == "HEAD");
    hp::Outcome o;
    if (!OpenSend(req, sink, o, r.error)) return r;
    r.statusText = sink.statusText;
    r.headers = HeadersFromRaw(sink.rawHeaders);
    FinishBody(o, sink, r.status, r.body, r.error);
    return r;
}

HttpResult HttpDownload(const std::string& url, const std::wstring& path,
                        const HttpProgress& progress, std::atomic<bool>& cancel, int timeoutMs,
                        uint64_t maxBytes) {
    HttpResult r;
    EnsureDir(ParentDir(path));
    uint64_t have = 0, mtime = 0;
    if (!FileSizeMtime(path, have, mtime)) have = 0;
    if (maxBytes > 0 && have > maxBytes) {
        RemoveFile(path);  // more than the whole file: nothing to resume
        have = 0;
    }
    hp::Request req;
    if (!Prepare("GET", url, timeoutMs, req, r.error)) return r;
    if (have > 0) req.headers = "Range: bytes=" + std::to_string(have) + "-\r\n";
    DownloadSink sink(path, have, maxBytes, progress, cancel);
    hp::Outcome o;
    bool sent = OpenSend(req, sink, o, r.error);
    sink.Close();
    if (sink.useless || sink.oversize) RemoveFile(path);
    if (sent) FinishRanged(sink, o, cancel, r);
    return r;
}

HttpResult HttpStream(const std::string& url, uint64_t offset, HttpStreamSink& sink,
                      std::atomic<bool>& cancel, int timeoutMs, uint64_t maxBytes) {
    HttpResult r;
    hp::Request req;
    if (!Prepare("GET", url, timeoutMs, req, r.error)) return r;
    if (offset > 0) req.headers = "Range: bytes=" + std::to_string(offset) + "-\r\n";
    StreamAdapter adapter(sink, offset, maxBytes, cancel);
    hp::Outcome o;
    if (OpenSend(req, adapter, o, r.error)) FinishRanged(adapter, o, cancel, r);
    return r;
}

}  // namespace dkl
