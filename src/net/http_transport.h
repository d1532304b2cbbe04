// Platform seam of the HTTPS client: one exchange over the platform's HTTP
// stack (libcurl here, WinHTTP on Windows), the download file and the
// thread's last platform error. The rules (URL policy, proxy choice, retry,
// texts, caps, resume) stay in http.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dkl::http_platform {

struct Url {
    bool https = false;
    std::string host;  // as written in the URL (an IPv6 literal keeps its brackets)
    int port = 0;
};
// Splits an http:// or https:// URL; false for anything else or a malformed one.
bool CrackUrl(const std::string& url, Url& out);

// Receives the final response as it arrives.
class Sink {
  public:
    virtual ~Sink() = default;
    // Status line and header block of the final response. rawHeaders holds
    // every line of the block with CRLF, the status line first and the blank
    // line last. false: read no body (the exchange still counts as done).
    virtual bool OnResponse(int status, const std::string& statusText,
                            const std::string& rawHeaders) = 0;
    // One read of the body, at most 256 KiB. false stops reading.
    virtual bool OnData(const char* data, size_t n) = 0;
};

enum class Failure {
    None,
    Open,          // the stack could not prepare the request; Outcome::openError has the text
    Timeout,       // nothing arrived for the time-out, or the connection took longer
    NoConnection,  // name not resolved, connection refused or unreachable
    Secure,        // the platform's trust store refused the server's certificate
    CertRejected,  // the launcher's own certificate check refused it (and logged why)
    Handshake,     // no secure connection could be agreed (TLS 1.2 missing or refused)
    Other,
};

struct Request {
    std::string method;
    std::string url;
    Url parts;
    std::string proxy;  // "127.0.0.1:port" of the bridge, or empty for a direct connection
    std::string ua;
    std::string headers;  // header lines, each ending in CRLF
    const std::string* body = nullptr;
    int timeoutMs = 0;  // connecting, and any silence once connected
    bool ownRoots = false;
    bool noRedirects = false;  // also keeps cookies off
    bool allowHttp = false;    // plain http:// may be followed by redirects
};

struct Outcome {
    bool responded = false;  // OnResponse was called
    bool stopped = false;    // the sink ended the exchange on purpose
    // Before a response: why sending failed. After one: Other when reading
    // the body failed (Timeout when it went silent).
    Failure failure = Failure::None;
    unsigned long code = 0;  // platform error code, also the thread's last error
    std::string openError;
};

Outcome Perform(const Request& req, Sink& sink);

// The number of body bytes a header block (as OnResponse gets it) declares:
// its Content-Length, or for a range answer without one, the span of its
// Content-Range. False when it declares none (or not as a plain number).
// A stack that ends a body quietly at a closed connection compares what
// arrived with this.
bool DeclaredBodyLength(const std::string& rawHeaders, uint64_t& length);

// The calling thread's last platform error code (what LastErr reports).
unsigned long LastError();

// Drops the trust store loaded so far (HttpForgetTrustStoreForTest).
void ForgetTrustStore();

// Target file of a download; opened exclusively for this process.
class DownloadFile {
  public:
    DownloadFile() = default;
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    // append: open (or create) and write at the end; otherwise create or truncate.
    bool Open(const std::wstring& path, bool append);
    // Whole chunk or false.
    bool Write(const char* data, size_t n);
    void Close();

  private:
    long long handle_ = -1;  // descriptor or handle of the platform
    std::wstring path_;
};

}  // namespace dkl::http_platform
