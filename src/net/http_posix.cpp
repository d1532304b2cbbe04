// One HTTP exchange over libcurl and OpenSSL, the download file, and the
// thread's last error.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "net/http_transport.h"
#include "net/rate_limit.h"
#include "net/tls_roots.h"
#include "util/files.h"
#include "util/strings.h"

namespace dkl::http_platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kReadChunk = 256 * 1024;
constexpr long kMaxRedirects = 10;

thread_local unsigned long t_lastError = 0;

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Bumped when the trust store is forgotten: every thread then starts a new
// handle, since curl keeps the first store a handle used in a cache of its
// own (for a day), whatever store the context callback hands it later.
std::atomic<unsigned> g_trustGeneration{0};

// One easy handle per thread, kept across requests: its connection cache and
// TLS session cache let a worker reuse one connection for a run of downloads
// instead of a handshake per file.
struct ThreadEasy {
    CURL* h = nullptr;
    unsigned generation = 0;
    ~ThreadEasy() {
        if (h) curl_easy_cleanup(h);
    }
};
thread_local ThreadEasy t_easy;

CURL* TakeThreadEasy() {
    const unsigned generation = g_trustGeneration.load();
    if (t_easy.h && t_easy.generation != generation) {
        curl_easy_cleanup(t_easy.h);
        t_easy.h = nullptr;
    }
    if (t_easy.h) {
        curl_easy_reset(t_easy.h);
    } else {
        t_easy.h = curl_easy_init();
        t_easy.generation = generation;
    }
    return t_easy.h;
}

// The platform trust store, parsed once per process instead of once per
// connection (a system bundle costs tens of milliseconds of CPU). Reloaded
// when the file changes.
class TrustStoreCache {
  public:
    ~TrustStoreCache() { Drop(); }
    // An up-referenced store, or nullptr when the files cannot be loaded
    // (curl then loads them itself and reports the failure).
    X509_STORE* Get(const std::string& file, const std::string& dir) {
        struct stat st {};
        if (file.empty() || ::stat(file.c_str(), &st) != 0) return nullptr;
        std::lock_guard lk(mu_);
        bool same = store_ && file == file_ && dir == dir_ && st.st_dev == dev_ &&
                    st.st_ino == ino_ && st.st_size == size_ &&
                    st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec;
        if (!same) {
            Drop();
            X509_STORE* s = X509_STORE_new();
            if (!s) return nullptr;
            if (X509_STORE_load_file(s, file.c_str()) != 1 ||
                (!dir.empty() && X509_STORE_load_path(s, dir.c_str()) != 1)) {
                X509_STORE_free(s);
                return nullptr;
            }
            // As curl sets up its own store: a certificate of the bundle is
            // an anchor even when it is not self-signed.
            X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN);
            store_ = s;
            file_ = file;
            dir_ = dir;
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            size_ = st.st_size;
            mtime_ = st.st_mtim;
        }
        return X509_STORE_up_ref(store_) == 1 ? store_ : nullptr;
    }

    void Forget() {
        std::lock_guard lk(mu_);
        Drop();
    }

  private:
    void Drop() {
        if (store_) X509_STORE_free(store_);
        store_ = nullptr;
    }
    std::mutex mu_;
    X509_STORE* store_ = nullptr;
    std::string file_, dir_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t size_ = 0;
    struct timespec mtime_ {};
};

TrustStoreCache& TrustStores() {
    static TrustStoreCache cache;
    return cache;
}

// The per-call connection record; lives on the caller's stack.
struct Conn {
    const Request* req = nullptr;
    Sink* sink = nullptr;
    CURL* curl = nullptr;

    // Header block of the response being received.
    std::string block;
    int status = 0;
    std::string statusText;
    bool locationSeen = false;
    bool responded = false;
    bool stopped = false;

    // The launcher's own certificate check.
    std::string host;
    bool certRejected = false;
    // Otherwise the platform's trust store, shared by every connection.
    X509_STORE* trust = nullptr;

    // Silence watch: the one time-out also bounds any pause once connected.
    Clock::time_point lastMove = Clock::now();
    curl_off_t lastDown = -1, lastUp = -1;
    bool timedOut = false;
};

std::string HostForCheck(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

bool IsFollowedRedirect(const Conn& c) {
    return !c.req->noRedirects && c.status >= 300 && c.status < 400 && c.locationSeen;
}

size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Conn*>(user);
    size_t len = size * n;
    if (c->responded) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (StartsWith(line, "HTTP/")) {
        // A new response (after 1xx or a followed redirect) starts a new block.
        c->block.assign(line.data(), line.size());
        c->block += "\r\n";
        c->locationSeen = false;
        size_t sp = line.find(' ');
        c->status = sp == std::string_view::npos ? 0 : AtoiC(line.substr(sp + 1));
        size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
        c->statusText =
            sp2 == std::string_view::npos ? std::string() : std::string(line.substr(sp2 + 1));
        return len;
    }
    if (!line.empty()) {
        c->block.append(line.data(), line.size());
        c->block += "\r\n";
        if (line.size() > 9 && EqualsNoCaseAscii(line.substr(0, 9), "location:"))
            c->locationSeen = true;
        return len;
    }
    // End of a header block.
    c->block += "\r\n";
    if (c->status < 200 || IsFollowedRedirect(*c)) return len;
    c->responded = true;
    if (!c->sink->OnResponse(c->status, c->statusText, c->block)) {
        c->stopped = true;
        return 0;
    }
    return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Conn*>(user);
    size_t len = size * n;
    if (!c->responded) return len;  // body of a response that is not the final one
    ThrottleDownload(len);
    if (!c->sink->OnData(data, len)) {
        c->stopped = true;
        return 0;
    }
    return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* c = static_cast<Conn*>(user);
    auto now = Clock::now();
    if (down != c->lastDown || up != c->lastUp) {
        c->lastDown = down;
        c->lastUp = up;
        c->lastMove = now;
        return 0;
    }
    if (now - c->lastMove >= std::chrono::milliseconds(c->req->timeoutMs)) {
        c->timedOut = true;
        return 1;
    }
    return 0;
}

// OpenSSL's chain check replaced by the launcher's own: the server's
// certificates as sent go to OwnRootsCheck.
int OwnVerify(X509_STORE_CTX* store, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    std::vector<std::string> chain;
    auto add = [&chain](X509* x) {
        unsigned char* buf = nullptr;
        int n = i2d_X509(x, &buf);
        if (n <= 0) return;
        std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        OPENSSL_free(buf);
        for (const auto& d : chain)
            if (d == der) return;
        chain.push_back(std::move(der));
    };
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) add(leaf);
    if (!chain.empty()) {
        if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store))
            for (int i = 0; i < sk_X509_num(sent); ++i) add(sk_X509_value(sent, i));
    }
    std::string reason = OwnRootsCheck(chain, c->host);
    if (!reason.empty()) {
        LogOwnRootsRefusal(c->host, reason);
        c->certRejected = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

CURLcode OnSslContext(CURL*, void* sslctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    auto* c = static_cast<Conn*>(user);
    // A kept connection outlives the call that set it up (and this user
    // pointer): the server may not run another handshake on it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    if (!c->req->ownRoots) {
        if (c->trust && X509_STORE_up_ref(c->trust) == 1) SSL_CTX_set_cert_store(ctx, c->trust);
        return CURLE_OK;
    }
    // With peer verification off curl sets SSL_VERIFY_NONE, and OpenSSL would
    // then go on after our refusal.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, OwnVerify, user);
    return CURLE_OK;
}

Failure Classify(CURLcode rc, const Conn& c) {
    if (c.certRejected) return Failure::CertRejected;
    if (c.timedOut) return Failure::Timeout;
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return Failure::NoConnection;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        // The trust store itself is missing or unreadable: as much a failure
        // of the platform's roots as a refused chain.
        case CURLE_SSL_CACERT_BADFILE:
            return Failure::Secure;
        default:
            return Failure::Other;
    }
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool CrackUrl(const std::string& url, Url& out) {
    InitCurlOnce();
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string s = AsciiLower(scheme);
        if ((s == "https" || s == "http") && host[0] != '\0') {
            out.https = s == "https";
            out.host = host;
            out.port = AtoiC(port);
            ok = out.port > 0 && out.port <= 65535;
        }
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return ok;
}

Outcome Perform(const Request& req, Sink& sink) {
    InitCurlOnce();
    Outcome o;
    Conn c;
    c.req = &req;
    c.sink = &sink;
    c.host = HostForCheck(req.parts.host);
    c.curl = TakeThreadEasy();
    if (!c.curl) {
        t_lastError = CURLE_FAILED_INIT;
        o.failure = Failure::Open;
        o.openError = "curl_easy_init: ошибка " + std::to_string(CURLE_FAILED_INIT);
        return o;
    }
    CURL* h = c.curl;

    std::unique_ptr<curl_slist, SlistFree> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            headers.release();
            headers.reset(next);
        }
    };
    size_t pos = 0;
    while (pos < req.headers.size()) {
        size_t eol = req.headers.find("\r\n", pos);
        if (eol == std::string::npos) eol = req.headers.size();
        if (eol > pos) addHeader(req.headers.substr(pos, eol - pos));
        pos = eol + 2;
    }
    // Only the headers the caller asked for: no default Accept, no form
    // content type, no 100-continue pause before large bodies.
    if (req.headers.find("Accept:") == std::string::npos) addHeader("Accept:");
    if (req.headers.find("Content-Type:") == std::string::npos) addHeader("Content-Type:");
    addHeader("Expect:");

    const char* protocols = req.allowHttp ? "http,https" : "https";
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    // A redirect never leaves HTTPS once there (plain http:// only for a
    // plain request of the development set-up).
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, req.parts.https ? "https" : protocols);
    // The caller's Authorization and Cookie headers stay with the host they
    // were meant for (curl drops them when a redirect changes host, port or
    // scheme, unless this is on).
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, req.ua.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReadChunk);
    // An explicit proxy ("" = none) keeps http(s)_proxy from the environment out.
    curl_easy_setopt(h, CURLOPT_PROXY, req.proxy.c_str());
    if (!req.proxy.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    }
    if (req.noRedirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    }

    // Time-out: connecting (name, TCP, proxy, TLS) and silence afterwards;
    // a long transfer that keeps moving is never cut.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeoutMs));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &c);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &c);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);

    static const std::string kNoBody;
    const std::string& body = req.body ? *req.body : kNoBody;
    if (req.method == "GET" && body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // POST by the option (so a followed 301-303 turns into GET); other
        // methods by name.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    if (req.parts.https) {
        if (req.ownRoots) {
            // Our check decides alone: unknown roots are its business, and it
            // checks the host name itself.
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &c);
            CURLcode rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
            if (rc != CURLE_OK) {
                t_lastError = rc;
                o.failure = Failure::Open;
                o.openError = "CURLOPT_SSL_CTX_FUNCTION: ошибка " + std::to_string(rc);
                return o;
            }
        } else {
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
            // curl itself ignores SSL_CERT_FILE; the platform trust store here is
            // what that variable names, or the system bundle.
            std::string file, dir;
            if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
                file = ca;
            } else {
                const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
                if (v->cainfo) file = v->cainfo;
                if (v->capath) dir = v->capath;
            }
            c.trust = TrustStores().Get(file, dir);
            if (c.trust) {
                // Our parsed store goes in from the context callback; curl
                // loads nothing itself.
                curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
                curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
                curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &c);
                curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
            } else if (!file.empty()) {
                curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str());
            }
        }
    }

    CURLcode rc = curl_easy_perform(h);
    if (c.trust) X509_STORE_free(c.trust);
    long proxyAnswer = 0;
    if (!req.proxy.empty()) curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &proxyAnswer);

    if (rc == CURLE_OK && !c.responded) {
        // A response without a usable status line.
        rc = CURLE_WEIRD_SERVER_REPLY;
    }
    o.responded = c.responded;
    o.stopped = c.stopped;
    if (rc == CURLE_OK || (c.stopped && rc == CURLE_WRITE_ERROR)) {
        o.failure = Failure::None;
        return o;
    }
    o.failure = Classify(rc, c);
    // The bridge could not open the tunnel (its SOCKS proxy failed): the
    // server is out of reach.
    if (!o.responded && proxyAnswer != 0 && proxyAnswer != 200 && o.failure == Failure::Other)
        o.failure = Failure::NoConnection;
    if (o.responded && o.failure != Failure::Timeout) o.failure = Failure::Other;
    o.code = (o.failure == Failure::Timeout) ? static_cast<unsigned long>(CURLE_OPERATION_TIMEDOUT)
                                             : static_cast<unsigned long>(rc);
    t_lastError = o.code;
    return o;
}

unsigned long LastError() {
    return t_lastError;
}

void ForgetTrustStore() {
    TrustStores().Forget();
    ++g_trustGeneration;
}

DownloadFile::~DownloadFile() {
    Close();
}

bool DownloadFile::Open(const std::wstring& path, bool append) {
    Close();
    // No sharing: a second download of the same file fails instead of
    // interleaving its bytes; never written through a planted link.
    long long fd = OpenOwnFile(path, append);
    if (fd < 0) {
        t_lastError = static_cast<unsigned long>(errno);
        return false;
    }
    path_ = path;
    handle_ = fd;
    return true;
}

bool DownloadFile::Write(const char* data, size_t n) {
    int fd = static_cast<int>(handle_);
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t_lastError = static_cast<unsigned long>(w < 0 ? errno : EIO);
            NoteDiskError(t_lastError, path_);
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void DownloadFile::Close() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

}  // namespace dkl::http_platform
