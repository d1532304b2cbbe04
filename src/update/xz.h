// Streaming decoder of .xz blobs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dkl {

// Decodes the .xz file src into dst (created or truncated). Fails on a
// damaged stream, a stream without an integrity check, a dictionary above
// 128 MiB, output beyond maxOut bytes (0: no limit), an I/O error or cancel;
// dst is removed on failure.
bool XzDecodeFile(const std::wstring& src, const std::wstring& dst, const std::atomic<bool>& cancel,
                  uint64_t maxOut = 0);

// Where a streaming decoder puts its output; false stops the decoding.
class XzOutput {
  public:
    virtual ~XzOutput() = default;
    virtual bool Write(const char* data, size_t n) = 0;
};

// Decoder of one .xz stream that arrives in pieces, with the same refusals
// as XzDecodeFile. One object serves stream after stream and keeps its
// memory and buffer between them.
class XzStream {
  public:
    XzStream();
    ~XzStream();
    XzStream(const XzStream&) = delete;
    XzStream& operator=(const XzStream&) = delete;
    // Starts a new stream whose output may not pass maxOut bytes (0: no limit).
    bool Start(uint64_t maxOut);
    // Decodes n more bytes of the stream into out. False on a damaged
    // stream, output past maxOut or a failing out.
    bool Feed(const char* data, size_t n, XzOutput& out);
    // The stream's end, check included, has been decoded.
    bool Done() const { return done_; }

  private:
    struct State;
    std::unique_ptr<State> st_;
    bool done_ = false;
};

}  // namespace dkl
