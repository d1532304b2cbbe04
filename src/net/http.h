// Small synchronous HTTPS client used by every worker thread. Calls never
// throw for network or server trouble: the result always carries a status
// (0 = no HTTP answer) and, on failure, a Russian player-facing text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace dkl {

struct HttpResult {
    int status = 0;
    std::string body;   // empty for downloads
    std::string error;  // empty on success
};

struct HttpRawResult {
    int status = 0;
    std::string statusText;  // reason phrase of the status line
    std::string headers;     // header lines with CRLF, no status line, one trailing CRLF
    std::string body;
    std::string error;
};

// Default cap of an in-memory response body; a body of exactly this size is
// still accepted.
constexpr size_t kHttpBodyCap = 8u << 20;

// Byte increments of a download (a resumed download first reports 0).
using HttpProgress = std::function<void(uint64_t)>;

// Start-up only: neither is synchronised with requests in flight.
void HttpSetUserAgent(const std::string& ua);
void HttpAllowPlainHttp(bool allow);

// One request with "Accept: application/json" (and Content-Type when given);
// redirects are followed. A body over bodyCap fails with status 0 and
// "слишком большой ответ" (at once when Content-Length already says so).
HttpResult HttpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const std::string& contentType, int timeoutMs,
                       size_t bodyCap = kHttpBodyCap);
// No extra headers, no body; cookies and redirects off so a 3xx arrives as it is.
HttpRawResult HttpRequestRaw(const std::string& method, const std::string& url, int timeoutMs);
// GET into path, resuming an existing partial file with an open-ended Range.
// cancel is checked before each 256 KiB read; partial files stay for the next
// call. maxBytes (0: no limit) bounds the file: a response that would make it
// larger is stopped, status 0. Such a file, and one that could not be
// written, is removed: it is no good for resuming.
HttpResult HttpDownload(const std::string& url, const std::wstring& path,
                        const HttpProgress& progress, std::atomic<bool>& cancel, int timeoutMs,
                        uint64_t maxBytes = 0);

// Receiver of a streamed download (HttpStream).
class HttpStreamSink {
  public:
    virtual ~HttpStreamSink() = default;
    // The server answered; its bytes start at from: the offset asked for,
    // or 0 when it sends the whole resource again. false stops.
    virtual bool Begin(uint64_t from) = 0;
    // One piece of the body. false stops.
    virtual bool Data(const char* data, size_t n) = 0;
    // Why the receiver stopped, for the result.
    std::string error;
};

// GET streamed into sink instead of a file, with the rules of HttpDownload:
// offset > 0 asks for an open-ended Range; 416 is status 200 without Begin
// (nothing past offset); cancel, read failures and maxBytes (a bound on
// offset plus the body) give status 0. A receiver that stops gives status 0
// and its own error text.
HttpResult HttpStream(const std::string& url, uint64_t offset, HttpStreamSink& sink,
                      std::atomic<bool>& cancel, int timeoutMs, uint64_t maxBytes = 0);

// "<what>: ошибка <code>" with the calling thread's last platform error,
// cut to 95 bytes.
std::string LastErr(const char* what);

}  // namespace dkl
