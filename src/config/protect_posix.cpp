// AES-256-GCM with a random per-user key kept in a 0600 file beside the
// protected data. The blob is "DKP1", a 12-byte nonce, the cipher text and
// the 16-byte tag; the caller's entropy text is bound in as additional data.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

#include "config/protect.h"
#include "util/files.h"

namespace dkl {
namespace {

// The first four bytes of every blob; UnprotectData rejects anything else.
constexpr char kMagic[4] = {'D', 'K', 'P', '1'};
// A blob is 4 + 12 + n + 16 bytes, so a 10-byte plaintext gives a 42-byte blob.
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

std::wstring KeyPath(const std::wstring& dir) { return JoinPath(dir, L"session.key"); }

// O_NOFOLLOW refuses a symlink as the key file, and the file must be regular and owned by the
// effective user. The buffer holds one byte more than a key, so a file of 33 or more bytes reads
// 33 and fails like a short one. If fstat fails or the checks reject the file, n stays -1 and err
// becomes EINVAL.
bool ReadKey(const std::wstring& dir, std::string& key, unsigned long& err) {
    std::string path = Narrow(KeyPath(dir));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        err = static_cast<unsigned long>(errno);
        return false;
    }
    struct stat st {};
    char buf[kKeyLen + 1];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        if (st.st_mode & 077) ::fchmod(fd, 0600);  // never leave it readable by others
        n = ::read(fd, buf, sizeof buf);
    }
    ::close(fd);
    if (n != static_cast<ssize_t>(kKeyLen)) {
        err = EINVAL;
        return false;
    }
    key.assign(buf, kKeyLen);
    return true;
}

// Creates the key file, or takes the one another process created first.
bool CreateKey(const std::wstring& dir, std::string& key, unsigned long& err) {
    unsigned char raw[kKeyLen];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        err = EIO;
        return false;
    }
    EnsureDir(dir);
    std::string final = Narrow(KeyPath(dir));
    std::string tmp = final + ".new." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = static_cast<unsigned long>(errno);
        return false;
    }
    bool ok = ::write(fd, raw, sizeof raw) == static_cast<ssize_t>(sizeof raw) && ::fsync(fd) == 0;
    ::close(fd);
    if (ok) {
        // A broken key file (wrong size) is replaced; a valid one wins.
        std::string existing;
        unsigned long e2 = 0;
        // Re-reading after the write lets a valid key written meanwhile by another process win, so
        // both processes end up encrypting with the same key.
        if (ReadKey(dir, existing, e2)) {
            ::unlink(tmp.c_str());
            key = existing;
            return true;
        }
        // rename atomically replaces a missing or invalid key file with the new key.
        ok = ::rename(tmp.c_str(), final.c_str()) == 0;
    }
    if (!ok) {
        err = static_cast<unsigned long>(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    key.assign(reinterpret_cast<char*>(raw), kKeyLen);
    return true;
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

bool ProtectData(const std::wstring& keyDir, std::string_view plain, std::string_view entropy,
                 std::string& out, unsigned long& err) {
    std::string key;
    // Any read failure, including a wrong-size or foreign-owned file, leads to creating a key. A
    // replaced key makes earlier blobs undecryptable.
    if (!ReadKey(keyDir, key, err) && !CreateKey(keyDir, key, err)) return false;
    // A fresh random nonce per call, so encrypting the same text twice gives different blobs.
    unsigned char nonce[kNonceLen];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        err = EIO;
        return false;
    }
    CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string blob(kMagic, sizeof kMagic);
    blob.append(reinterpret_cast<char*>(nonce), sizeof nonce);
    size_t head = blob.size();
    // GCM output is as long as its input, so the buffer is sized up front. The tag lands right
    // after the cipher text, and fin stays 0.
    blob.resize(head + plain.size() + kTagLen);
    auto* dst = reinterpret_cast<unsigned char*>(blob.data() + head);
    int len = 0, fin = 0;
    // The update call with a null output feeds the entropy as additional data only; decryption
    // must supply the same bytes or the tag check fails.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                        reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(entropy.data()),
                                static_cast<int>(entropy.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, dst + plain.size()) == 1;
    // The key copy is wiped whether or not encryption succeeded.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        err = EIO;
        return false;
    }
    out = std::move(blob);
    return true;
}

bool UnprotectData(const std::wstring& keyDir, std::string_view blob, std::string_view entropy,
                   std::string& out, unsigned long& err) {
    // The minimum of 32 bytes is header, nonce and tag; an empty plaintext is valid.
    if (blob.size() < sizeof kMagic + kNonceLen + kTagLen || blob.substr(0, 4) != std::string_view(kMagic, 4)) {
        err = EBADMSG;
        return false;
    }
    std::string key;
    // Decryption never creates a key. A missing key file fails here with the errno from open.
    if (!ReadKey(keyDir, key, err)) return false;
    auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + 4);
    auto* body = nonce + kNonceLen;
    size_t bodyLen = blob.size() - 4 - kNonceLen - kTagLen;
    std::string plain(bodyLen, '\0');
    std::string tag(blob.substr(blob.size() - kTagLen));
    CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0, fin = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                        reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(entropy.data()),
                                static_cast<int>(entropy.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                                static_cast<int>(bodyLen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        err = EBADMSG;
        return false;
    }
    out = std::move(plain);
    return true;
}

}  // namespace dkl
