// CNG, libsodium and Windows machine facts behind the crypto helpers.
#include <windows.h>
// after windows.h
#include <bcrypt.h>
#include <cpuid.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <vector>

#include "net/crypto_platform.h"
#include "util/files.h"
#include "util/files_win32.h"

namespace dkl::crypto_platform {
namespace {

// Each piece handed to BCryptHashData is at most this size, and HashHandle's read buffer has the
// same size. Because CNG lengths are 32-bit ULONGs, splitting keeps a size_t length above 4 GiB
// from being cut by the cast.
constexpr size_t kFileChunk = 1 << 20;

// One open hash object; the provider and object are released together.
class CngHash {
  public:
    // A non-empty key opens the provider in HMAC mode and becomes the HMAC key; an empty key gives
    // a plain digest. On any failure hash_ stays null, so Ok() is false, and the destructor still
    // releases whatever was opened.
    CngHash(Algo algo, std::string_view key) {
        ULONG flags = key.empty() ? 0 : BCRYPT_ALG_HANDLE_HMAC_FLAG;
        LPCWSTR id = algo == Algo::Md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
        // The handle is reset so that the destructor never closes a provider that failed to open.
        if (BCryptOpenAlgorithmProvider(&alg_, id, nullptr, flags) != 0) {
            alg_ = nullptr;
            return;
        }
        DWORD len = 0, got = 0;
        // The digest length comes from the provider: 16 bytes for MD5 and 32 for SHA-256. Finish
        // sizes its output from it. If this query fails, the constructor returns before creating a
        // hash, so Ok() is false.
        if (BCryptGetProperty(alg_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&len), sizeof len,
                              &got, 0) != 0)
            return;
        digestLen_ = len;
        // Passing nullptr and 0 for the object buffer lets CNG allocate the hash object itself.
        // With an empty key, the key length is 0.
        if (BCryptCreateHash(alg_, &hash_, nullptr, 0,
                             reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                             static_cast<ULONG>(key.size()), 0) != 0)
            hash_ = nullptr;
    }
    // The hash is destroyed before the provider it was created from is closed.
    ~CngHash() {
        if (hash_) BCryptDestroyHash(hash_);
        if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
    }
    CngHash(const CngHash&) = delete;
    CngHash& operator=(const CngHash&) = delete;

    bool Ok() const { return hash_ != nullptr; }
    // The caller must have checked Ok(). Example: n = 2.5 MiB gives three calls of 1 MiB, 1 MiB
    // and 0.5 MiB. n = 0 makes no call and returns true.
    bool Update(const char* p, size_t n) {
        while (n > 0) {
            ULONG chunk = static_cast<ULONG>(n > kFileChunk ? kFileChunk : n);
            if (BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(p)), chunk, 0) !=
                0)
                return false;
            p += chunk;
            n -= chunk;
        }
        return true;
    }
    // out is replaced only when finishing succeeds, and it is left untouched on failure.
    bool Finish(std::string& out) {
        std::string md(digestLen_, '\0');
        if (BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(md.data()), digestLen_, 0) != 0)
            return false;
        out = std::move(md);
        return true;
    }

  private:
    BCRYPT_ALG_HANDLE alg_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
    DWORD digestLen_ = 0;
};

// REG_SZ text from HKLM in the 64-bit view; empty when missing or not text.
std::string RegStr(const wchar_t* key, const wchar_t* value) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
        return {};
    // Sizes here are in bytes. A value longer than 511 characters makes RegQueryValueExW fail with
    // ERROR_MORE_DATA, and the function returns empty text.
    wchar_t buf[512] = {};
    DWORD type = 0, size = sizeof buf;
    LONG rc = RegQueryValueExW(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || type != REG_SZ || size <= 1) return {};
    // Example: "abc" stored with its terminator has size 8, so chars is 4 and buf[4] is set to
    // zero. The clamp to 511 keeps the written terminator inside buf.
    size_t chars = size / sizeof(wchar_t);
    if (chars >= 512) chars = 511;
    buf[chars] = L'\0';
    return Narrow(buf);
}

}  // namespace

// out changes only when opening, hashing and finishing all succeed.
bool Hash(Algo algo, std::string_view key, std::string_view text, std::string& out) {
    CngHash h(algo, key);
    return h.Ok() && h.Update(text.data(), text.size()) && h.Finish(out);
}

namespace {

HANDLE OpenForHash(const std::wstring& path) {
    // The share flags let other processes read, write, rename or delete the file while it is being
    // hashed.
    return CreateFileW(LongPath(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Reading goes on until ReadFile reports zero bytes. If the hash object could not be made, nothing
// is read.
bool HashHandle(HANDLE f, std::string& out) {
    CngHash h(Algo::Sha256, {});
    std::vector<char> buf(kFileChunk);
    bool ok = h.Ok();
    while (ok) {
        DWORD n = 0;
        // A failed read must not pass for the digest of a shorter file.
        if (!ReadFile(f, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
            ok = false;
        else if (n == 0)
            break;
        else
            ok = h.Update(buf.data(), n);
    }
    return ok && h.Finish(out);
}

}  // namespace

bool HashFile(const std::wstring& path, std::string& out) {
    HANDLE f = OpenForHash(path);
    if (f == INVALID_HANDLE_VALUE) return false;
    bool ok = HashHandle(f, out);
    CloseHandle(f);
    return ok;
}

// found stays false when the open fails or the path is a folder. found is true for any other
// opened file, even when its size does not match; size and mtime are then set but the result is
// false.
bool HashFileOfSize(const std::wstring& path, uint64_t wantSize, bool& found, uint64_t& size,
                    uint64_t& mtime, std::string& out) {
    found = false;
    HANDLE f = OpenForHash(path);
    if (f == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(f, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(f);
        return false;
    }
    found = true;
    // Example: high 1 and low 5 give 4294967301. mtime keeps the FILETIME unit as it is.
    size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    mtime = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime;
    // The && means a size mismatch costs no reads.
    bool ok = size == wantSize && HashHandle(f, out);
    CloseHandle(f);
    return ok;
}

// Each file is opened by its full path here.
void* TreeNew(const std::wstring& root) {
    // The tree is only the root text and keeps no open folder between calls.
    return new std::wstring(root);
}

void TreeFree(void* tree) {
    delete static_cast<std::wstring*>(tree);
}

bool HashTreeFileOfSize(void* tree, std::string_view rel, uint64_t wantSize, bool& found,
                        uint64_t& size, uint64_t& mtime, std::string& out) {
    return HashFileOfSize(JoinPath(*static_cast<std::wstring*>(tree), Widen(rel)), wantSize, found,
                          size, mtime, out);
}

// A CNG hash object cannot be started again once finished: each digest gets
// its own, held in the stream's slot.
struct StreamSlot {
    std::unique_ptr<CngHash> hash;
};

void* StreamNew() {
    return new StreamSlot;
}

bool StreamStart(void* ctx) {
    auto* s = static_cast<StreamSlot*>(ctx);
    // Each start makes a new hash object and drops any unfinished one.
    s->hash = std::make_unique<CngHash>(Algo::Sha256, std::string_view());
    return s->hash->Ok();
}

bool StreamUpdate(void* ctx, const void* data, size_t n) {
    auto* s = static_cast<StreamSlot*>(ctx);
    // Without StreamStart, or after StreamFinish, hash is null and the update fails.
    return s->hash && s->hash->Update(static_cast<const char*>(data), n);
}

bool StreamFinish(void* ctx, std::string& out) {
    auto* s = static_cast<StreamSlot*>(ctx);
    bool ok = s->hash && s->hash->Finish(out);
    // The hash is dropped even when finishing fails, so StreamStart is needed before the next
    // digest.
    s->hash.reset();
    return ok;
}

void StreamFree(void* ctx) {
    delete static_cast<StreamSlot*>(ctx);
}

bool RandomBytes(size_t n, std::string& out) {
    out.assign(n, '\0');
    // CNG takes a 32-bit length. On failure out is cleared.
    if (n > 0xFFFFFFFFu ||
        BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        out.clear();
        return false;
    }
    return true;
}

bool Ed25519Check(std::string_view sig64, std::string_view pub32, std::string_view msg) {
    // libsodium reads fixed sizes through these pointers, so a wrong length is refused before any
    // call.
    if (sig64.size() != crypto_sign_BYTES || pub32.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    // sodium_init is called on every check; a repeat call returns 1, which still passes.
    if (sodium_init() < 0) return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig64.data()),
                                       reinterpret_cast<const unsigned char*>(msg.data()),
                                       msg.size(),
                                       reinterpret_cast<const unsigned char*>(pub32.data())) == 0;
}

MachineFacts ReadMachineFacts() {
    MachineFacts f;
    f.machineGuid = RegStr(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
    f.productId = RegStr(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductId");
    wchar_t sys[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    // At least three characters are needed to copy a root such as "C:\". A result of MAX_PATH or
    // more means the buffer was too small and holds no path.
    if (n >= 3 && n < MAX_PATH) {
        wchar_t root[4] = {sys[0], sys[1], sys[2], L'\0'};
        DWORD serial = 0;
        if (GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
            f.volumeSerial = serial;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 0 gives the 12-character vendor text in EBX, EDX, ECX order. Leaf 1 gives the processor
    // signature in EAX.
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        char vendor[13];
        std::memcpy(vendor, &b, 4);
        std::memcpy(vendor + 4, &d, 4);
        std::memcpy(vendor + 8, &c, 4);
        vendor[12] = '\0';
        f.cpuVendor = vendor;
        if (__get_cpuid(1, &a, &b, &c, &d)) f.cpuSignature = a;
    }
    return f;
}

}  // namespace dkl::crypto_platform
