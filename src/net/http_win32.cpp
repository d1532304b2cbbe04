// One HTTP exchange over WinHTTP (synchronous), the download file, and the
// thread's last error.
#include <windows.h>
// after windows.h
#include <wincrypt.h>
#include <winhttp.h>

#include <vector>

#include "net/http_transport.h"
#include "net/rate_limit.h"
#include "net/tls_roots.h"
#include "net/winhttp_errors.h"
#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace dkl::http_platform {
namespace {

constexpr DWORD kReadChunk = 256 * 1024;
constexpr DWORD kTls12 = 0x800, kTls13 = 0x2000;

thread_local unsigned long t_lastError = 0;

class Handle {
  public:
    Handle() = default;
    explicit Handle(HINTERNET h) : h_(h) {}
    ~Handle() { Reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void Reset(HINTERNET h = nullptr) {
        if (h_) WinHttpCloseHandle(h_);
        h_ = h;
    }
    HINTERNET get() const { return h_; }
    // The check closed the request itself; forget it without closing again.
    void Forget() { h_ = nullptr; }

  private:
    HINTERNET h_ = nullptr;
};

// The per-call record; lives on the caller's stack.
struct Conn {
    Handle request;
    std::string host;
    bool ownRoots = false;
    bool certRejected = false;
    DWORD secureFlags = 0;  // what WinHTTP blamed in a failed secure connection
};

// Per thread, kept across requests: the session (one per user agent and
// proxy) and the connect handle of the last host. WinHTTP keeps the
// session's connections alive, so a worker reuses one connection and TLS
// session for a run of downloads instead of a handshake per file. Members
// are destroyed in reverse order: connection, then session.
struct ThreadSession {
    std::wstring ua, proxy;
    Handle session;
    std::wstring host;
    INTERNET_PORT port = 0;
    Handle connect;
};
thread_local ThreadSession t_session;
// This system's WinHTTP took no TLS 1.2 for the thread's session.
thread_local bool t_protocolsRefused = false;

// The session for these settings, opened (or reopened) when they changed.
HINTERNET SessionFor(const std::wstring& ua, const std::wstring& proxy) {
    ThreadSession& ts = t_session;
    if (ts.session.get() && ts.ua == ua && ts.proxy == proxy) return ts.session.get();
    ts.connect.Reset();
    ts.host.clear();
    ts.port = 0;
    // The system's proxy settings are never consulted: direct, or the bridge.
    if (proxy.empty())
        ts.session.Reset(WinHttpOpen(ua.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    else
        ts.session.Reset(
            WinHttpOpen(ua.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), L"<local>", 0));
    if (!ts.session.get()) return nullptr;
    ts.ua = ua;
    ts.proxy = proxy;
    DWORD protocols = kTls12 | kTls13;
    t_protocolsRefused = false;
    if (!WinHttpSetOption(ts.session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
        protocols = kTls12;
        // Windows 7 without its TLS update refuses TLS 1.2 here; the request
        // still goes out with the system's older protocols, and a server
        // that wants 1.2 then fails the handshake.
        if (!WinHttpSetOption(ts.session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                              sizeof protocols)) {
            t_protocolsRefused = true;
            Log("TLS: WinHTTP не принимает TLS 1.2 (ошибка %lu)",
                static_cast<unsigned long>(GetLastError()));
        }
    }
    return ts.session.get();
}

HINTERNET ConnectFor(HINTERNET session, const std::wstring& host, INTERNET_PORT port) {
    ThreadSession& ts = t_session;
    if (ts.connect.get() && ts.host == host && ts.port == port) return ts.connect.get();
    ts.connect.Reset(WinHttpConnect(session, host.c_str(), port, 0));
    ts.host = ts.connect.get() ? host : std::wstring();
    ts.port = ts.connect.get() ? port : 0;
    return ts.connect.get();
}

// The server's certificates as sent (leaf first) for the own check.
std::vector<std::string> ServerChain(HINTERNET request) {
    std::vector<std::string> chain;
    PCCERT_CONTEXT leaf = nullptr;
    DWORD size = sizeof leaf;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) || !leaf)
        return chain;
    auto der = [](PCCERT_CONTEXT c) {
        return std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    };
    chain.push_back(der(leaf));
    if (leaf->hCertStore) {
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(leaf->hCertStore, c)) != nullptr) {
            std::string d = der(c);
            if (d != chain[0]) chain.push_back(std::move(d));
        }
    }
    CertFreeCertificateContext(leaf);
    return chain;
}

void CALLBACK TlsCallback(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID info,
                          DWORD infoSize) {
    if (context == 0) return;
    auto* c = reinterpret_cast<Conn*>(context);
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
        if (info && infoSize >= sizeof(DWORD)) c->secureFlags |= *static_cast<DWORD*>(info);
        return;
    }
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !c->ownRoots) return;
    std::string reason = OwnRootsCheck(ServerChain(request), c->host);
    if (reason.empty()) return;
    LogOwnRootsRefusal(c->host, reason);
    c->certRejected = true;
    // Closing the request makes the pending send fail.
    c->request.Forget();
    WinHttpCloseHandle(request);
}

Failure Classify(DWORD code, const Conn& c, bool https) {
    WinHttpFacts facts;
    facts.code = code;
    facts.secureFlags = c.secureFlags;
    facts.protocolsRefused = https && t_protocolsRefused;
    facts.certRejected = c.certRejected;
    Failure f = ClassifyWinHttp(facts);
    if (f == Failure::Handshake)
        Log("TLS: защищённое соединение не установлено: WinHTTP %lu, флаги 0x%08lx%s",
            static_cast<unsigned long>(code), static_cast<unsigned long>(c.secureFlags),
            facts.protocolsRefused ? ", TLS 1.2 не принят" : "");
    else if (f == Failure::Secure)
        Log("TLS: Windows не принял сертификат сервера: WinHTTP %lu, флаги 0x%08lx",
            static_cast<unsigned long>(code), static_cast<unsigned long>(c.secureFlags));
    return f;
}

std::wstring QueryText(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return {};
    out.resize(size / sizeof(wchar_t));
    return out;
}

Outcome Fail(Outcome o, const char* what) {
    t_lastError = GetLastError();
    o.failure = Failure::Open;
    o.code = t_lastError;
    o.openError = std::string(what) + ": ошибка " + std::to_string(t_lastError);
    return o;
}

}  // namespace

bool CrackUrl(const std::string& url, Url& out) {
    std::wstring w = Widen(url);
    wchar_t host[256] = {};
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host;
    uc.dwHostNameLength = 256;
    uc.dwUrlPathLength = static_cast<DWORD>(-1);
    uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (w.empty() || !WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &uc))
        return false;
    if (uc.nScheme != INTERNET_SCHEME_HTTPS && uc.nScheme != INTERNET_SCHEME_HTTP) return false;
    if (host[0] == L'\0' || uc.nPort == 0) return false;
    out.https = uc.nScheme == INTERNET_SCHEME_HTTPS;
    out.host = Narrow(std::wstring_view(host, uc.dwHostNameLength));
    out.port = uc.nPort;
    return true;
}

Outcome Perform(const Request& req, Sink& sink) {
    Outcome o;
    Conn c;
    std::wstring url = Widen(req.url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwHostNameLength = static_cast<DWORD>(-1);
    uc.dwUrlPathLength = static_cast<DWORD>(-1);
    uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc))
        return Fail(o, "WinHttpCrackUrl");
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    if (host.size() >= 2 && host.front() == L'[' && host.back() == L']')
        host = host.substr(1, host.size() - 2);
    std::wstring path(uc.lpszUrlPath ? std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength)
                                     : std::wstring());
    if (uc.lpszExtraInfo) path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    HINTERNET session = SessionFor(Widen(req.ua), Widen(req.proxy));
    if (!session) return Fail(o, "WinHttpOpen");
    HINTERNET connect = ConnectFor(session, host, static_cast<INTERNET_PORT>(req.parts.port));
    if (!connect) return Fail(o, "WinHttpConnect");
    std::wstring method = Widen(req.method);
    c.request.Reset(WinHttpOpenRequest(connect, method.c_str(), path.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       req.parts.https ? WINHTTP_FLAG_SECURE : 0));
    if (!c.request.get()) return Fail(o, "WinHttpOpenRequest");
    HINTERNET h = c.request.get();
    int t = req.timeoutMs;
    WinHttpSetTimeouts(h, t, t, t, t);
    if (!req.noRedirects) {
        // Redirects never lead from https to plain http; a plain request of
        // the development set-up may go either way.
        DWORD policy = req.allowHttp && !req.parts.https
                           ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                           : WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
        WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    }

    if (req.parts.https && req.ownRoots) {
        // What WinHTTP blames in a failed secure connection tells a refused
        // certificate from a failed handshake.
        DWORD notify = 0;
        {
            // Our check decides alone: an unknown root is its business.
            c.ownRoots = true;
            c.host = Narrow(host);
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
            notify |= WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
        }
        DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(&c);
        WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx);
        if (WinHttpSetStatusCallback(h, TlsCallback, notify, 0) == WINHTTP_INVALID_STATUS_CALLBACK)
            return Fail(o, "WinHttpSetStatusCallback");
    }
    if (req.noRedirects) {
        DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    }
    // Only the headers the caller asked for.
    std::wstring headers = Widen(req.headers);
    static const std::string kNoBody;
    const std::string& body = req.body ? *req.body : kNoBody;
    auto* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
    auto len = static_cast<DWORD>(body.size());

    BOOL sent =
        WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                           headers.empty() ? 0 : static_cast<DWORD>(-1L), data, len, len, 0) &&
        WinHttpReceiveResponse(h, nullptr);
    if (!sent) {
        DWORD code = GetLastError();
        o.failure = Classify(code, c, req.parts.https);
        o.code = code;
        t_lastError = code;
        return o;
    }

    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    std::string text = Narrow(QueryText(h, WINHTTP_QUERY_STATUS_TEXT));
    std::string raw = Narrow(QueryText(h, WINHTTP_QUERY_RAW_HEADERS_CRLF));
    o.responded = true;
    if (!sink.OnResponse(static_cast<int>(status), text, raw)) {
        o.stopped = true;
        return o;
    }
    if (req.method == "HEAD") return o;

    // WinHTTP ends the data quietly when the server closes the connection
    // before the declared length: the count tells a cut-off body from a
    // whole one.
    uint64_t expected = 0;
    const bool known = status != 204 && status != 304 && DeclaredBodyLength(raw, expected);
    uint64_t received = 0;
    std::vector<char> buf(kReadChunk);
    for (;;) {
        DWORD got = 0;
        if (!WinHttpReadData(h, buf.data(), kReadChunk, &got)) {
            DWORD code = GetLastError();
            o.failure = code == ERROR_WINHTTP_TIMEOUT ? Failure::Timeout : Failure::Other;
            o.code = code;
            t_lastError = code;
            return o;
        }
        if (got == 0) break;
        received += got;
        ThrottleDownload(got);
        if (!sink.OnData(buf.data(), got)) {
            o.stopped = true;
            return o;
        }
    }
    if (known && received < expected) {
        o.failure = Failure::Other;
        o.code = ERROR_WINHTTP_CONNECTION_ERROR;
        t_lastError = o.code;
    }
    return o;
}

unsigned long LastError() {
    return t_lastError;
}

void ForgetTrustStore() {
    // WinHTTP consults the system's store on every connection: nothing kept.
}

DownloadFile::~DownloadFile() {
    Close();
}

bool DownloadFile::Open(const std::wstring& path, bool append) {
    Close();
    // No write sharing: a second download of the same file fails instead of
    // interleaving its bytes; never written through a planted link.
    long long h = OpenOwnFile(path, append);
    if (h < 0) {
        t_lastError = GetLastError();
        return false;
    }
    path_ = path;
    handle_ = h;
    return true;
}

bool DownloadFile::Write(const char* data, size_t n) {
    auto h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_));
    while (n > 0) {
        DWORD chunk = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n), w = 0;
        if (!WriteFile(h, data, chunk, &w, nullptr) || w == 0) {
            t_lastError = GetLastError();
            NoteDiskError(t_lastError, path_);
            return false;
        }
        data += w;
        n -= w;
    }
    return true;
}

void DownloadFile::Close() {
    if (handle_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
    handle_ = -1;
}

}  // namespace dkl::http_platform
