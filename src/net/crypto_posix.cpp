// OpenSSL and Linux machine facts behind the crypto helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "net/crypto_platform.h"
#include "util/files.h"
#include "util/strings.h"

namespace dkl::crypto_platform {
namespace {

constexpr size_t kFileChunk = 1 << 20;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// SHA-256 looked up once: the implicit lookup behind EVP_sha256() goes
// through the provider store, under its lock, on every initialisation.
const EVP_MD* Sha256Md() {
    static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

const EVP_MD* Md(Algo a) {
    return a == Algo::Md5 ? EVP_md5() : Sha256Md();
}

std::string ReadSmallFile(const char* path) {
    std::string out;
    ReadFileAll(Widen(path), out);
    return out;
}

// KEY=value from os-release, quotes removed.
std::string OsReleaseValue(const std::string& text, std::string_view key) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.size() > key.size() && StartsWith(line, key) && line[key.size()] == '=') {
            std::string_view v = TrimWs(line.substr(key.size() + 1));
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
    }
    return {};
}

}  // namespace

bool Hash(Algo algo, std::string_view key, std::string_view text, std::string& out) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!key.empty()) {
        if (!HMAC(Md(algo), key.data(), static_cast<int>(key.size()),
                  reinterpret_cast<const unsigned char*>(text.data()), text.size(), buf, &len))
            return false;
    } else {
        MdCtx ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestInit_ex(ctx.get(), Md(algo), nullptr) != 1 ||
            EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
            EVP_DigestFinal_ex(ctx.get(), buf, &len) != 1)
            return false;
    }
    out.assign(reinterpret_cast<char*>(buf), len);
    return true;
}

namespace {

// Digest of an open regular file of the size fstat gave.
bool HashFd(int fd, uint64_t expect, std::string& out) {
    // A check hashes tens of thousands of mostly small files and each system
    // call counts: read-ahead advice only where there is more than one read
    // to come.
    if (expect > kFileChunk) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // One context and one buffer per thread: a check hashes thousands of
    // files, and zeroing a fresh megabyte for each cost more than small
    // files' hashing.
    thread_local MdCtx ctx(EVP_MD_CTX_new());
    thread_local std::unique_ptr<char[]> buf(new char[kFileChunk]);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256Md(), nullptr) != 1) return false;
    uint64_t got = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), kFileChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) break;
        // A failed read must not pass for the digest of a shorter file.
        if (n < 0) return false;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) return false;
        got += static_cast<uint64_t>(n);
        // A short read that reaches the size just taken is the end: the read
        // that would return nothing is saved. A file still growing reads on.
        if (static_cast<size_t>(n) < kFileChunk && got >= expect) break;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return false;
    out.assign(reinterpret_cast<char*>(md), len);
    return true;
}

// Reads must not write: without O_NOATIME the first check after a while
// marks every inode of the tree dirty. Only the files' owner may ask for it;
// after one refusal the flag is left off.
std::atomic<bool> g_noAtime{true};

// Only regular files: a folder opens for reading here but not on Windows.
int OpenRegularAt(int dir, const char* path, struct stat& st) {
    int fd = -1;
    if (g_noAtime.load(std::memory_order_relaxed)) {
        fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOATIME);
        if (fd < 0 && errno == EPERM) g_noAtime.store(false, std::memory_order_relaxed);
    }
    if (fd < 0 && !g_noAtime.load(std::memory_order_relaxed))
        fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file open at fd, looked at through st: its stamp, and its digest when
// its size is wantSize. Closes fd.
bool HashOpenOfSize(int fd, const struct stat& st, uint64_t wantSize, uint64_t& size,
                    uint64_t& mtime, std::string& out) {
    size = static_cast<uint64_t>(st.st_size);
    // FileSizeMtime's unit: 100 ns since 1601-01-01 UTC.
    constexpr int64_t kEpochDelta = 11644473600LL;
    mtime =
        static_cast<uint64_t>((static_cast<int64_t>(st.st_mtim.tv_sec) + kEpochDelta) * 10000000LL +
                              st.st_mtim.tv_nsec / 100);
    bool ok = size == wantSize && HashFd(fd, size, out);
    ::close(fd);
    return ok;
}

// The folder last used, held as a path handle: it needs no read right,
// only the search right an open of the full path needed too.
struct Tree {
    std::string root;
    std::string folder;  // below root, of dirFd
    std::string name;    // the file's name, made a C string
    int dirFd = -1;
    bool looked = false;  // folder and dirFd tell of an open already tried
};

}  // namespace

bool HashFile(const std::wstring& path, std::string& out) {
    struct stat st {};
    int fd = OpenRegularAt(AT_FDCWD, Narrow(path).c_str(), st);
    if (fd < 0) return false;
    bool ok = HashFd(fd, static_cast<uint64_t>(st.st_size), out);
    ::close(fd);
    return ok;
}

bool HashFileOfSize(const std::wstring& path, uint64_t wantSize, bool& found, uint64_t& size,
                    uint64_t& mtime, std::string& out) {
    struct stat st {};
    int fd = OpenRegularAt(AT_FDCWD, Narrow(path).c_str(), st);
    found = fd >= 0;
    if (!found) return false;
    return HashOpenOfSize(fd, st, wantSize, size, mtime, out);
}

void* TreeNew(const std::wstring& root) {
    auto* t = new Tree;
    t->root = Narrow(root);
    return t;
}

void TreeFree(void* tree) {
    auto* t = static_cast<Tree*>(tree);
    if (t->dirFd >= 0) ::close(t->dirFd);
    delete t;
}

bool HashTreeFileOfSize(void* tree, std::string_view rel, uint64_t wantSize, bool& found,
                        uint64_t& size, uint64_t& mtime, std::string& out) {
    auto* t = static_cast<Tree*>(tree);
    found = false;
    const size_t slash = rel.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    if (!t->looked || folder != t->folder) {
        if (t->dirFd >= 0) ::close(t->dirFd);
        t->folder.assign(folder);
        std::string path = t->root;
        if (!folder.empty()) {
            if (!path.empty() && path.back() != '/') path += '/';
            path += folder;
        } else if (path.empty()) {
            path = ".";
        }
        t->dirFd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        t->looked = true;
    }
    // A missing folder: each of its files is missing.
    if (t->dirFd < 0) return false;
    t->name.assign(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    struct stat st {};
    int fd = OpenRegularAt(t->dirFd, t->name.c_str(), st);
    found = fd >= 0;
    if (!found) return false;
    return HashOpenOfSize(fd, st, wantSize, size, mtime, out);
}

void* StreamNew() {
    return EVP_MD_CTX_new();
}

bool StreamStart(void* ctx) {
    return EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx), Sha256Md(), nullptr) == 1;
}

bool StreamUpdate(void* ctx, const void* data, size_t n) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, n) == 1;
}

bool StreamFinish(void* ctx, std::string& out) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx), md, &len) != 1) return false;
    out.assign(reinterpret_cast<char*>(md), len);
    return true;
}

void StreamFree(void* ctx) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

bool RandomBytes(size_t n, std::string& out) {
    out.assign(n, '\0');
    if (n > static_cast<size_t>(INT32_MAX) ||
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        out.clear();
        return false;
    }
    return true;
}

bool Ed25519Check(std::string_view sig64, std::string_view pub32, std::string_view msg) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub32.data()),
        pub32.size()));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig64.data()),
                            sig64.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

// Linux counterparts of the Windows facts: machine-id for MachineGuid,
// "ID:VERSION_ID" of os-release for ProductId, the root file system's id for
// the volume serial, and CPUID as it is.
MachineFacts ReadMachineFacts() {
    MachineFacts f;
    f.machineGuid = std::string(TrimWs(ReadSmallFile("/etc/machine-id")));
    std::string os = ReadSmallFile("/etc/os-release");
    if (os.empty()) os = ReadSmallFile("/usr/lib/os-release");
    std::string id = OsReleaseValue(os, "ID"), ver = OsReleaseValue(os, "VERSION_ID");
    if (!id.empty() || !ver.empty()) f.productId = id + ":" + ver;
    struct statvfs sv {};
    if (::statvfs("/", &sv) == 0) f.volumeSerial = static_cast<uint32_t>(sv.f_fsid & 0xFFFFFFFFu);
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        char vendor[13];
        std::memcpy(vendor, &b, 4);
        std::memcpy(vendor + 4, &d, 4);
        std::memcpy(vendor + 8, &c, 4);
        vendor[12] = '\0';
        f.cpuVendor = vendor;
        if (__get_cpuid(1, &a, &b, &c, &d)) f.cpuSignature = a;
    }
#endif
    return f;
}

}  // namespace dkl::crypto_platform
