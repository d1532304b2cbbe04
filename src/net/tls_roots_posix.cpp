// The own certificate check over OpenSSL's chain building.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "net/tls_roots.h"

namespace dkl {
namespace {

// OpenSSL reports one verification error at a time; the check lets chain
// building go on after each and gathers them into the bits the Windows chain
// engine would set (CERT_TRUST_*), so "цепочка: 0x%lx" reads the same on
// every platform. Errors with no Windows twin share the top bit.
constexpr unsigned long kNotTimeValid = 0x1;
constexpr unsigned long kRevoked = 0x4;
constexpr unsigned long kNotSignatureValid = 0x8;
constexpr unsigned long kNotValidForUsage = 0x10;
constexpr unsigned long kUntrustedRoot = 0x20;
constexpr unsigned long kInvalidExtension = 0x100;
constexpr unsigned long kInvalidBasicConstraints = 0x400;
constexpr unsigned long kInvalidNameConstraints = 0x800;
constexpr unsigned long kPartialChain = 0x10000;
constexpr unsigned long kOtherError = 0x80000000ul;
// CERT_E_CN_NO_MATCH of the SSL policy check.
constexpr unsigned long kPolicyNameMismatch = 0x800b010ful;

unsigned long TrustBit(int err) {
    switch (err) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return kNotTimeValid;
        case X509_V_ERR_CERT_REVOKED:
            return kRevoked;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_CA_MD_TOO_WEAK:
        case X509_V_ERR_CA_KEY_TOO_SMALL:
        case X509_V_ERR_EE_KEY_TOO_SMALL:
            return kNotSignatureValid;
        case X509_V_ERR_INVALID_PURPOSE:
            return kNotValidForUsage;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return kUntrustedRoot;
        case X509_V_ERR_INVALID_EXTENSION:
        case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
            return kInvalidExtension;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_INVALID_NON_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return kInvalidBasicConstraints;
        case X509_V_ERR_PERMITTED_VIOLATION:
        case X509_V_ERR_EXCLUDED_VIOLATION:
        case X509_V_ERR_SUBTREE_MINMAX:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
        case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
            return kInvalidNameConstraints;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_CHAIN_TOO_LONG:
            return kPartialChain;
        default:
            return kOtherError;
    }
}

int GatherErrors(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        auto* bits = static_cast<unsigned long*>(X509_STORE_CTX_get_app_data(ctx));
        if (bits) *bits |= TrustBit(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

std::unique_ptr<X509, X509Free> FromDer(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string ToDer(X509* x) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(x, &buf);
    if (n <= 0) return {};
    std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return out;
}

std::string Hex(const char* prefix, unsigned long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s0x%lx", prefix, v);
    return buf;
}

std::string EnvText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The trust store of the chain build: the built-in roots plus the system's,
// as the Windows default chain engine would see them; the root-equality step
// is what makes only the built-in ones pass. Loading the system bundle costs
// far more than a check, so the store is kept while roots and the trust
// store variables stay the same. X509_STORE is safe to share for lookups.
struct StoreCache {
    std::vector<std::string> roots;
    std::string certFile, certDir;
    X509_STORE* store = nullptr;
};
std::mutex g_storeMu;
StoreCache g_storeCache;

// A new reference to the store for roots, or null.
X509_STORE* AcquireStore(const std::vector<std::string>& roots) {
    std::string file = EnvText("SSL_CERT_FILE"), dir = EnvText("SSL_CERT_DIR");
    std::lock_guard<std::mutex> lock(g_storeMu);
    StoreCache& c = g_storeCache;
    if (!c.store || c.roots != roots || c.certFile != file || c.certDir != dir) {
        X509_STORE* store = X509_STORE_new();
        if (!store) return nullptr;
        for (const std::string& der : roots) {
            auto root = FromDer(der);
            if (!root || X509_STORE_add_cert(store, root.get()) != 1) {
                X509_STORE_free(store);
                ERR_clear_error();
                return nullptr;
            }
        }
        X509_STORE_set_default_paths(store);
        ERR_clear_error();
        if (c.store) X509_STORE_free(c.store);
        c.store = store;
        c.roots = roots;
        c.certFile = file;
        c.certDir = dir;
    }
    X509_STORE_up_ref(c.store);
    return c.store;
}

std::string CheckChain(const std::vector<std::string>& serverChainDer, const std::string& host) {
    if (serverChainDer.empty()) return "нет сертификата";
    auto leaf = FromDer(serverChainDer[0]);
    if (!leaf) return "нет сертификата";
    const std::vector<std::string> roots = OwnRoots();

    std::unique_ptr<X509_STORE, StoreFree> store(AcquireStore(roots));
    std::unique_ptr<STACK_OF(X509), StackFree> sent(sk_X509_new_null());
    if (!store || !sent) return "хранилище";
    for (size_t i = 1; i < serverChainDer.size(); ++i) {
        auto x = FromDer(serverChainDer[i]);
        if (x && sk_X509_push(sent.get(), x.get()) > 0) x.release();
    }

    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), sent.get()) != 1)
        return "цепочка не построена";
    unsigned long bits = 0;
    X509_STORE_CTX_set_app_data(ctx.get(), &bits);
    X509_STORE_CTX_set_verify_cb(ctx.get(), GatherErrors);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    int rc = X509_verify_cert(ctx.get());
    ERR_clear_error();
    if (rc < 0) return "цепочка не построена";

    bits &= ~kUntrustedRoot;
    if (bits != 0) return Hex("цепочка: ", bits);

    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    if (!chain || sk_X509_num(chain) == 0) return "пустая цепочка";
    std::string rootDer = ToDer(sk_X509_value(chain, sk_X509_num(chain) - 1));
    bool builtIn = false;
    for (const std::string& der : roots)
        if (der.size() == rootDer.size() && der == rootDer) builtIn = true;
    if (!builtIn) return "чужой корень";

    // The SSL policy step: the URL host against the leaf's names.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    int match = X509_check_ip_asc(leaf.get(), name.c_str(), 0);
    if (match == -2) match = X509_check_host(leaf.get(), name.data(), name.size(), 0, nullptr);
    ERR_clear_error();
    if (match < 0) return "политика SSL";
    if (match == 0) return Hex("политика SSL: ", kPolicyNameMismatch);
    return {};
}

}  // namespace

std::string OwnRootsCheck(const std::vector<std::string>& serverChainDer, const std::string& host) {
    return CheckChain(serverChainDer, host);
}

}  // namespace dkl
