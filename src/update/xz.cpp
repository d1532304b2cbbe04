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
