#include "update/xz.h"

#include <lzma.h>

#include <memory>
#include <vector>

#include "update/xz_io.h"
#include "util/files.h"

namespace dkl {
namespace {

constexpr uint64_t kMemLimit = 134217728;  // 128 MiB
constexpr size_t kInBuf = 65536;
constexpr size_t kOutBuf = 262144;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool Decode(std::FILE* in, std::FILE* out, const std::wstring& outPath,
            const std::atomic<bool>& cancel, uint64_t maxOut) {
    lzma_stream strm = LZMA_STREAM_INIT;
    // A blob must carry a check we can verify: refuse "none" and unknown
    // check types instead of decoding unverified data.
    if (lzma_stream_decoder(&strm, kMemLimit, LZMA_TELL_NO_CHECK | LZMA_TELL_UNSUPPORTED_CHECK) !=
        LZMA_OK)
        return false;
    std::vector<uint8_t> ibuf(kInBuf), obuf(kOutBuf);
    bool ok = false;
    bool eof = false;
    uint64_t total = 0;
    strm.next_out = obuf.data();
    strm.avail_out = obuf.size();
    while (!cancel.load()) {
        if (strm.avail_in == 0 && !eof) {
            size_t n = std::fread(ibuf.data(), 1, ibuf.size(), in);
            if (n < ibuf.size()) {
                if (std::ferror(in)) break;
                eof = true;
            }
            strm.next_in = ibuf.data();
            strm.avail_in = n;
        }
        lzma_ret r = lzma_code(&strm, eof ? LZMA_FINISH : LZMA_RUN);
        size_t produced = obuf.size() - strm.avail_out;
        if (produced > 0 && (r == LZMA_OK || r == LZMA_STREAM_END)) {
            // A blob that unpacks to more than the file it stands for is
            // refused as soon as it does, not after filling the disk.
            total += produced;
            if (maxOut > 0 && total > maxOut) break;
            if (std::fwrite(obuf.data(), 1, produced, out) != produced) {
                UpdNoteWriteError(outPath);
                break;
            }
            strm.next_out = obuf.data();
            strm.avail_out = obuf.size();
        }
        if (r == LZMA_STREAM_END) {
            ok = true;
            break;
        }
        if (r != LZMA_OK) break;  // damaged, truncated, no check, over the limit
    }
    lzma_end(&strm);
    return ok;
}

}  // namespace

struct XzStream::State {
    lzma_stream strm = LZMA_STREAM_INIT;
    bool live = false;  // strm holds a decoder
    std::unique_ptr<uint8_t[]> obuf{new uint8_t[kOutBuf]};
    uint64_t maxOut = 0;
    uint64_t total = 0;
};

XzStream::XzStream() : st_(std::make_unique<State>()) {}

XzStream::~XzStream() {
    if (st_->live) lzma_end(&st_->strm);
}

bool XzStream::Start(uint64_t maxOut) {
    done_ = false;
    st_->maxOut = maxOut;
    st_->total = 0;
    // A decoder set up again on the same stream reuses its memory.
    st_->live = lzma_stream_decoder(&st_->strm, kMemLimit,
                                    LZMA_TELL_NO_CHECK | LZMA_TELL_UNSUPPORTED_CHECK) == LZMA_OK;
    return st_->live;
}

bool XzStream::Feed(const char* data, size_t n, XzOutput& out) {
    if (!st_->live) return false;
    if (done_) return true;  // as the file decoder: what follows the stream is not read
    lzma_stream& s = st_->strm;
    s.next_in = reinterpret_cast<const uint8_t*>(data);
    s.avail_in = n;
    for (;;) {
        s.next_out = st_->obuf.get();
        s.avail_out = kOutBuf;
        lzma_ret r = lzma_code(&s, LZMA_RUN);
        size_t produced = kOutBuf - s.avail_out;
        if (r != LZMA_OK && r != LZMA_STREAM_END) return false;
        if (produced > 0) {
            st_->total += produced;
            if (st_->maxOut > 0 && st_->total > st_->maxOut) return false;
            if (!out.Write(reinterpret_cast<const char*>(st_->obuf.get()), produced)) return false;
        }
        if (r == LZMA_STREAM_END) {
            done_ = true;
            return true;
        }
        if (s.avail_in == 0 && s.avail_out != 0) return true;
    }
}

bool XzDecodeFile(const std::wstring& src, const std::wstring& dst, const std::atomic<bool>& cancel,
                  uint64_t maxOut) {
    FilePtr in(UpdOpenFile(src, "rb"));
    if (!in) return false;
    UpdAdviseSequential(in.get());
    FilePtr out(UpdOpenFile(dst, "wb"));
    if (!out) return false;
    bool ok = Decode(in.get(), out.get(), dst, cancel, maxOut);
    in.reset();
    // The new file must be on the disk before it is renamed over the old one.
    if (ok && !UpdFlushToDisk(out.get())) {
        UpdNoteWriteError(dst);
        ok = false;
    }
    if (std::fclose(out.release()) != 0) ok = false;
    if (!ok) RemoveFile(dst);
    return ok;
}

}  // namespace dkl
