// dkl-publish: makes Ed25519 key pairs and publishes a folder as a signed
// update channel: channels/<name>/manifest.dkm plus content-addressed blobs
// under blobs/<2>/<hash>[.xz]. Same input, same output whatever --jobs:
// files are sorted, a blob's packing does not depend on the thread count
// (large files are split in fixed blocks) and Ed25519 is deterministic.
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/xz_io.h"
#include "util/files.h"

namespace dkl {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Files up to this size are read whole and packed in memory; larger ones
// stream through buffers of the same size.
constexpr size_t kChunk = 1 << 20;

std::string Hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

bool FromHex(std::string_view h, std::string& out) {
    auto val = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (h.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        int a = val(h[i]), b = val(h[i + 1]);
        if (a < 0 || b < 0) return false;
        out.push_back(static_cast<char>(a * 16 + b));
    }
    return true;
}

std::string B64(const std::string& in) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

// Private key file: the 32-byte seed as 64 hex digits.
EVP_PKEY* LoadKey(const std::wstring& path) {
    std::string text, seed;
    if (!ReadFileAll(path, text)) return nullptr;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (!FromHex(text, seed) || seed.size() != 32) return nullptr;
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()), 32);
}

std::string PublicHex(EVP_PKEY* key) {
    unsigned char pub[32];
    size_t n = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key, pub, &n) != 1 || n != 32) return {};
    return Hex(pub, 32);
}

bool Sign(EVP_PKEY* key, const std::string& msg, std::string& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char buf[64];
    size_t n = sizeof buf;
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, buf, &n, reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size()) == 1 &&
              n == 64;
    EVP_MD_CTX_free(ctx);
    if (ok) sig.assign(reinterpret_cast<char*>(buf), 64);
    return ok;
}

// A dictionary larger than the file buys nothing and costs memory and time
// per blob (and the decoder's memory later).
bool LzmaOptions(uint32_t level, uint64_t inSize, lzma_options_lzma& opt) {
    if (lzma_lzma_preset(&opt, level)) return false;
    opt.dict_size =
        static_cast<uint32_t>(std::clamp<uint64_t>(inSize, LZMA_DICT_SIZE_MIN, opt.dict_size));
    return true;
}

// Block size of the multi-threaded encoder (liblzma's default, three
// dictionaries); files of two blocks or more are split into blocks that
// are packed on every core.
uint64_t BlockSize(uint32_t level) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, level)) return UINT64_MAX;
    return std::max<uint64_t>(3ull * opt.dict_size, 1u << 20);
}

bool WriteAll(std::FILE* f, const uint8_t* p, size_t n) {
    return std::fwrite(p, 1, n, f) == n;
}

// One packing thread's state, kept from file to file: the encoder (liblzma
// reuses its tables and buffers when a stream is initialised again), the
// buffers and the hash context. Allocating these per file made the kernel
// fault in and release megabytes for every small file.
class Packer {
  public:
    Packer() : md_(EVP_MD_CTX_new()), sha_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}
    ~Packer() {
        lzma_end(&strm_);
        EVP_MD_CTX_free(md_);
        EVP_MD_free(sha_);
    }
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;

    // Hash of a whole file (streamed).
    bool HashFile(const std::wstring& path, std::string& hex, uint64_t& size) {
        FilePtr f(OpenRead(path));
        if (!f || !HashInit()) return false;
        Reserve(in_, kChunk);
        size = 0;
        size_t n;
        while ((n = std::fread(in_.data(), 1, kChunk, f.get())) > 0) {
            EVP_DigestUpdate(md_, in_.data(), n);
            size += n;
        }
        return !std::ferror(f.get()) && HashFinal(hex);
    }

    // Reads a file of at most kChunk bytes whole and hashes it; held() is
    // then its content. False when it is larger after all.
    bool LoadSmall(const std::wstring& path, std::string& hex, uint64_t& size, bool& small) {
        FilePtr f(OpenRead(path));
        if (!f) return false;
        Reserve(in_, kChunk + 1);
        held_ = std::fread(in_.data(), 1, kChunk + 1, f.get());
        if (std::ferror(f.get())) return false;
        small = held_ <= kChunk;
        if (!small) return true;
        size = held_;
        return HashInit() && EVP_DigestUpdate(md_, in_.data(), held_) == 1 && HashFinal(hex);
    }

    // Packs the held content into dst (one write); packed stays 0 and
    // nothing is written when xz would not be smaller.
    bool PackHeld(const std::wstring& dst, uint32_t level, uint64_t& packed) {
        packed = 0;
        lzma_options_lzma opt;
        if (held_ == 0 || !LzmaOptions(level, held_, opt)) return true;
        lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_stream_encoder(&strm_, filters, LZMA_CHECK_CRC64) != LZMA_OK) return false;
        // Anything not smaller than the file is stored plain anyway.
        Reserve(out_, held_);
        strm_.next_in = in_.data();
        strm_.avail_in = held_;
        strm_.next_out = out_.data();
        strm_.avail_out = held_;
        lzma_ret r;
        while ((r = lzma_code(&strm_, LZMA_FINISH)) == LZMA_OK && strm_.avail_out > 0) {
        }
        if (r != LZMA_STREAM_END) return r == LZMA_OK;  // out of room: not smaller
        size_t n = held_ - strm_.avail_out;
        if (n >= held_) return true;  // only a smaller blob is worth its unpacking
        FilePtr out(OpenWrite(dst));
        if (!out || !WriteAll(out.get(), out_.data(), n)) return false;
        if (std::fclose(out.release()) != 0) return false;
        packed = n;
        return true;
    }

    bool WriteHeld(const std::wstring& dst) {
        FilePtr out(OpenWrite(dst));
        if (!out || !WriteAll(out.get(), in_.data(), held_)) return false;
        return std::fclose(out.release()) == 0;
    }

    // Streams src into dst with a CRC-64 check. threads > 0 selects the
    // block-splitting encoder.
    bool PackFile(const std::wstring& src, const std::wstring& dst, uint32_t level, uint64_t inSize,
                  unsigned threads, uint64_t& outSize) {
        FilePtr in(OpenRead(src));
        FilePtr out(OpenWrite(dst));
        if (!in || !out) return false;
        lzma_options_lzma opt;
        if (!LzmaOptions(level, inSize, opt)) return false;
        lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_ret init;
        if (threads > 0) {
            lzma_mt mt{};
            mt.threads = threads;
            mt.block_size = BlockSize(level);
            mt.filters = filters;
            mt.check = LZMA_CHECK_CRC64;
            init = lzma_stream_encoder_mt(&strm_, &mt);
        } else {
            init = lzma_stream_encoder(&strm_, filters, LZMA_CHECK_CRC64);
        }
        if (init != LZMA_OK) return false;
        Reserve(in_, kChunk);
        Reserve(out_, kChunk);
        bool eof = false;
        outSize = 0;
        strm_.avail_in = 0;
        strm_.next_out = out_.data();
        strm_.avail_out = kChunk;
        for (;;) {
            if (strm_.avail_in == 0 && !eof) {
                strm_.avail_in = std::fread(in_.data(), 1, kChunk, in.get());
                strm_.next_in = in_.data();
                if (strm_.avail_in < kChunk) {
                    if (std::ferror(in.get())) return false;
                    eof = true;
                }
            }
            lzma_ret r = lzma_code(&strm_, eof ? LZMA_FINISH : LZMA_RUN);
            if (strm_.avail_out == 0 || r == LZMA_STREAM_END) {
                size_t n = kChunk - strm_.avail_out;
                if (!WriteAll(out.get(), out_.data(), n)) return false;
                outSize += n;
                strm_.next_out = out_.data();
                strm_.avail_out = kChunk;
            }
            if (r == LZMA_STREAM_END) break;
            if (r != LZMA_OK) return false;
        }
        if (threads > 0) {
            // The threads and their block buffers are large; small files
            // get a fresh single-threaded encoder.
            lzma_end(&strm_);
            strm_ = LZMA_STREAM_INIT;
        }
        return std::fclose(out.release()) == 0;
    }

    bool CopyFile(const std::wstring& src, const std::wstring& dst) {
        FilePtr in(OpenRead(src));
        FilePtr out(OpenWrite(dst));
        if (!in || !out) return false;
        Reserve(in_, kChunk);
        size_t n;
        while ((n = std::fread(in_.data(), 1, kChunk, in.get())) > 0)
            if (!WriteAll(out.get(), in_.data(), n)) return false;
        bool ok = !std::ferror(in.get());
        return std::fclose(out.release()) == 0 && ok;
    }

  private:
    // The buffers above are used whole, so stdio's own would only copy.
    static std::FILE* OpenRead(const std::wstring& path) {
        std::FILE* f = UpdOpenFile(path, "rb");
        if (f) std::setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
    static std::FILE* OpenWrite(const std::wstring& path) {
        std::FILE* f = UpdOpenFile(path, "wb");
        if (f) std::setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
    // Grows without zeroing the new space.
    static void Reserve(std::unique_ptr<uint8_t[]>& buf, size_t& cap, size_t n) {
        if (cap >= n) return;
        buf.reset(new uint8_t[n]);
        cap = n;
    }
    struct Buf {
        std::unique_ptr<uint8_t[]> p;
        size_t cap = 0;
        uint8_t* data() { return p.get(); }
    };
    static void Reserve(Buf& b, size_t n) { Reserve(b.p, b.cap, n); }

    bool HashInit() { return EVP_DigestInit_ex(md_, sha_, nullptr) == 1; }
    bool HashFinal(std::string& hex) {
        unsigned char md[32];
        unsigned mdLen = 0;
        if (EVP_DigestFinal_ex(md_, md, &mdLen) != 1 || mdLen != 32) return false;
        hex = Hex(md, 32);
        return true;
    }

    lzma_stream strm_ = LZMA_STREAM_INIT;
    Buf in_, out_;
    size_t held_ = 0;
    EVP_MD_CTX* md_;
    EVP_MD* sha_;
};

struct Entry {
    std::string rel;  // "/" separators
    std::wstring abs;
    std::string hash;
    uint64_t size = 0;  // from the walk, then as read
    uint64_t packed = 0;
    bool ok = false;
};

// Files the launcher keeps in a synced tree never belong to a channel.
bool SkipTopLevel(const std::wstring& name) {
    return name == L"dklauncher.fastidx" || name == L"dklauncher.fastver" ||
           name == L"dklauncher.hashes" || name == L".dkupd";
}

bool WalkTree(const std::wstring& root, const std::string& rel, std::vector<Entry>& out) {
    std::wstring dir = rel.empty() ? root : JoinPath(root, Widen(rel));
    std::vector<DirEntry> entries;
    if (!ListDirEntries(dir, entries)) return false;
    for (const auto& e : entries) {
        if (rel.empty() && SkipTopLevel(e.name)) continue;
        std::string child = rel.empty() ? Narrow(e.name) : rel + "/" + Narrow(e.name);
        if (e.isDir) {
            if (!WalkTree(root, child, out)) return false;
        } else {
            Entry e;
            e.rel = child;
            e.abs = JoinPath(root, Widen(child));
            out.push_back(std::move(e));
        }
    }
    return true;
}

bool ValidChannel(const std::string& c) {
    if (c.empty() || c == "." || c == ".." || c.size() > 63) return false;
    for (char ch : c)
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.'))
            return false;
    return true;
}

// Blob folders already made in this run, by their two hex digits.
class BlobDirs {
  public:
    explicit BlobDirs(const std::wstring& tree) : tree_(tree) {}
    bool Ensure(const std::string& hash, std::wstring& dir) {
        dir = JoinPath(tree_, L"blobs/" + Widen(hash.substr(0, 2)));
        int slot = std::stoi(hash.substr(0, 2), nullptr, 16);
        if (made_[slot].load(std::memory_order_acquire)) return true;
        if (!EnsureDir(dir)) return false;
        made_[slot].store(true, std::memory_order_release);
        return true;
    }

  private:
    std::wstring tree_;
    std::atomic<bool> made_[256] = {};
};

// Finds or makes the blob of one file. Blobs already in the tree are reused.
// threads > 0: a large file packed in blocks on that many threads.
bool MakeBlob(Packer& pk, BlobDirs& dirs, Entry& e, uint32_t level, unsigned threads) {
    bool small = false;
    if (threads == 0 && e.size <= kChunk) {
        if (!pk.LoadSmall(e.abs, e.hash, e.size, small)) return false;
    }
    if (!small && !pk.HashFile(e.abs, e.hash, e.size)) return false;
    if (e.hash.size() != 64) return false;
    std::wstring dir;
    if (!dirs.Ensure(e.hash, dir)) return false;
    std::wstring xzPath = JoinPath(dir, Widen(e.hash) + L".xz");
    std::wstring plain = JoinPath(dir, Widen(e.hash));
    uint64_t sz = 0, mt = 0;
    if (FileSizeMtime(xzPath, sz, mt)) {
        e.packed = sz;
        return true;
    }
    if (FileSizeMtime(plain, sz, mt) && sz == e.size) {
        e.packed = 0;
        return true;
    }
    // Two files with the same content may be packed at once by two workers:
    // each writes its own temporary file, and the second rename replaces the
    // blob with identical bytes.
    static std::atomic<unsigned> tmpSeq{0};
    std::wstring tmp =
        JoinPath(dir, Widen(e.hash + "." + std::to_string(tmpSeq.fetch_add(1)) + ".tmp"));
    uint64_t packed = 0;
    if (small) {
        if (!pk.PackHeld(tmp, level, packed)) {
            RemoveFile(tmp);
            return false;
        }
        if (packed > 0) {
            e.packed = packed;
            return RenameReplace(tmp, xzPath);
        }
        e.packed = 0;
        if (!pk.WriteHeld(tmp)) {
            RemoveFile(tmp);
            return false;
        }
        return RenameReplace(tmp, plain);
    }
    if (e.size > 0 && pk.PackFile(e.abs, tmp, level, e.size, threads, packed) && packed < e.size) {
        e.packed = packed;
        return RenameReplace(tmp, xzPath);
    }
    e.packed = 0;
    if (!pk.CopyFile(e.abs, tmp)) {
        RemoveFile(tmp);
        return false;
    }
    return RenameReplace(tmp, plain);
}

int Usage() {
    std::fprintf(
        stderr,
        "usage:\n"
        "  dkl-publish keygen PREFIX\n"
        "      writes PREFIX.key (private seed, mode 0600) and PREFIX.pub, prints the public key\n"
        "  dkl-publish pubkey KEYFILE\n"
        "  dkl-publish publish --key KEYFILE --out TREE --channel NAME --version N\n"
        "                      [--meta JSON] [--xz-level 0-9] [--jobs N] FOLDER\n");
    return 2;
}

int Keygen(const std::string& prefix) {
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) != 1) return 1;
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    if (!key) return 1;
    std::string pub = PublicHex(key);
    EVP_PKEY_free(key);
    std::wstring keyPath = Widen(prefix + ".key");
    if (!WriteFileAtomic(keyPath, Hex(seed, 32) + "\n") ||
        ::chmod((prefix + ".key").c_str(), 0600) != 0 ||
        !WriteFileAtomic(Widen(prefix + ".pub"), pub + "\n")) {
        std::fprintf(stderr, "dkl-publish: cannot write %s.key / .pub\n", prefix.c_str());
        return 1;
    }
    std::printf("%s\n", pub.c_str());
    return 0;
}

int Publish(int argc, char** argv) {
    std::string keyFile, out, channel, meta, folder;
    uint64_t version = 0;
    bool haveVersion = false;
    uint32_t level = 6;
    unsigned jobs = 2;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--key" && (v = next()))
            keyFile = v;
        else if (a == "--out" && (v = next()))
            out = v;
        else if (a == "--channel" && (v = next()))
            channel = v;
        else if (a == "--version" && (v = next())) {
            char* end = nullptr;
            version = std::strtoull(v, &end, 10);
            haveVersion = *v && !*end;
        } else if (a == "--meta" && (v = next()))
            meta = v;
        else if (a == "--xz-level" && (v = next()))
            level = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--jobs" && (v = next()))
            jobs = static_cast<unsigned>(std::max(1, std::atoi(v)));
        else if (!a.empty() && a[0] != '-' && folder.empty())
            folder = a;
        else
            return Usage();
    }
    if (keyFile.empty() || out.empty() || channel.empty() || folder.empty() || !haveVersion ||
        level > 9)
        return Usage();
    if (!ValidChannel(channel)) {
        std::fprintf(stderr,
                     "dkl-publish: channel name must be [A-Za-z0-9._-], at most 63 characters\n");
        return 2;
    }
    nlohmann::ordered_json metaJson;
    if (!meta.empty()) {
        metaJson = nlohmann::ordered_json::parse(meta, nullptr, false);
        if (metaJson.is_discarded()) {
            std::fprintf(stderr, "dkl-publish: --meta is not JSON\n");
            return 2;
        }
    }
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(LoadKey(Widen(keyFile)), EVP_PKEY_free);
    if (!key) {
        std::fprintf(stderr, "dkl-publish: cannot read the private key %s\n", keyFile.c_str());
        return 1;
    }

    std::vector<Entry> files;
    std::wstring root = Widen(folder), tree = Widen(out);
    if (!IsDirectory(root) || !WalkTree(root, "", files)) {
        std::fprintf(stderr, "dkl-publish: cannot read the folder %s\n", folder.c_str());
        return 1;
    }
    std::sort(files.begin(), files.end(),
              [](const Entry& a, const Entry& b) { return a.rel < b.rel; });

    // Files of several blocks are packed one at a time, split in blocks over
    // every thread; the rest go to a pool of single-threaded packers, the
    // largest first so that no thread is left with a long one at the end.
    for (auto& e : files) {
        uint64_t mt = 0;
        if (!FileSizeMtime(e.abs, e.size, mt)) e.size = 0;
    }
    BlobDirs dirs(tree);
    const uint64_t splitAt = 2 * BlockSize(level);
    std::vector<size_t> order;
    {
        Packer pk;
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i].size >= splitAt)
                files[i].ok = MakeBlob(pk, dirs, files[i], level, jobs);
            else
                order.push_back(i);
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return files[a].size > files[b].size; });
    std::atomic<size_t> nextIdx{0};
    auto work = [&] {
        Packer pk;
        for (size_t k; (k = nextIdx.fetch_add(1)) < order.size();) {
            Entry& e = files[order[k]];
            e.ok = MakeBlob(pk, dirs, e, level, 0);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned j = 0; j < std::min<size_t>(jobs, std::max<size_t>(order.size(), 1)); ++j)
        pool.emplace_back(work);
    for (auto& t : pool) t.join();

    uint64_t plainBytes = 0, blobBytes = 0;
    std::string body = "{\"format\":1,\"channel\":" + nlohmann::json(channel).dump() +
                       ",\"version\":" + std::to_string(version);
    if (!meta.empty()) body += ",\"meta\":" + metaJson.dump();
    body += ",\"files\":[";
    for (size_t i = 0; i < files.size(); ++i) {
        const Entry& e = files[i];
        if (!e.ok) {
            std::fprintf(stderr, "dkl-publish: cannot publish %s\n", e.rel.c_str());
            return 1;
        }
        nlohmann::ordered_json j;
        j["p"] = e.rel;
        j["h"] = e.hash;
        j["s"] = e.size;
        j["x"] = e.packed;
        body +=
            (i ? ",\n" : "\n") + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        plainBytes += e.size;
        blobBytes += e.packed ? e.packed : e.size;
    }
    body += "\n]}\n";

    std::string sig;
    if (!Sign(key.get(), body, sig)) {
        std::fprintf(stderr, "dkl-publish: signing failed\n");
        return 1;
    }
    std::wstring manifest = JoinPath(tree, L"channels/" + Widen(channel) + L"/manifest.dkm");
    if (!WriteFileAtomic(manifest, "DKM1 " + B64(sig) + "\n" + body)) {
        std::fprintf(stderr, "dkl-publish: cannot write %s\n", Narrow(manifest).c_str());
        return 1;
    }
    std::printf("channel %s version %" PRIu64 ": %zu files, %" PRIu64 " bytes, blobs %" PRIu64
                " bytes\n",
                channel.c_str(), version, files.size(), plainBytes, blobBytes);
    return 0;
}

}  // namespace
}  // namespace dkl

int main(int argc, char** argv) {
    if (argc < 2) return dkl::Usage();
    std::string cmd = argv[1];
    if (cmd == "keygen" && argc == 3) return dkl::Keygen(argv[2]);
    if (cmd == "pubkey" && argc == 3) {
        std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(dkl::LoadKey(dkl::Widen(argv[2])),
                                                           EVP_PKEY_free);
        if (!key) return 1;
        std::printf("%s\n", dkl::PublicHex(key.get()).c_str());
        return 0;
    }
    if (cmd == "publish") return dkl::Publish(argc, argv);
    return dkl::Usage();
}
