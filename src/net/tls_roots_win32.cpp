// The own certificate check over the system's chain engine (CryptoAPI).
#include <windows.h>
// after windows.h
#include <wincrypt.h>
#include <winhttp.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/tls_roots.h"
#include "util/files.h"

namespace dkl {
namespace {

// The built-in roots are not in the system's root store, so the engine flags them as untrusted;
// this bit is masked out and trust is decided by comparing the chain's root with the built-in
// roots byte for byte.
constexpr DWORD kUntrustedRoot = CERT_TRUST_IS_UNTRUSTED_ROOT;  // 0x20

// E.g. ("цепочка: ", 0x10) gives "цепочка: 0x10", the same text as the POSIX check.
std::string Hex(const char* prefix, unsigned long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s0x%lx", prefix, v);
    return buf;
}

// The collection is closed before the member stores it refers to, and null handles are skipped, so
// any early return releases what was opened.
struct Stores {
    HCERTSTORE roots = nullptr, sent = nullptr, all = nullptr;
    ~Stores() {
        if (all) CertCloseStore(all, 0);
        if (sent) CertCloseStore(sent, 0);
        if (roots) CertCloseStore(roots, 0);
    }
};

// Duplicates are added without a lookup; added, when not null, receives a context the caller
// frees.
bool AddDer(HCERTSTORE store, const std::string& der, PCCERT_CONTEXT* added) {
    return CertAddEncodedCertificateToStore(
               store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
               static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, added) != 0;
}

HCERTSTORE MemoryStore() {
    return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
}

// The built-in roots as a store, made once per process rather than once per
// connection; made again only when the roots change (tests install others).
// Returns a duplicate the caller closes, or nullptr.
HCERTSTORE RootsStore(const std::vector<std::string>& roots) {
    static std::mutex mu;
    static std::vector<std::string> cachedRoots;
    static HCERTSTORE cached = nullptr;
    std::lock_guard lk(mu);
    // A failed rebuild returns nullptr and leaves the previous cache in place.
    if (!cached || cachedRoots != roots) {
        HCERTSTORE s = MemoryStore();
        if (!s) return nullptr;
        for (const auto& der : roots)
            if (!AddDer(s, der, nullptr)) {
                CertCloseStore(s, 0);
                return nullptr;
            }
        if (cached) CertCloseStore(cached, 0);
        cached = s;
        cachedRoots = roots;
    }
    return CertDuplicateStore(cached);
}

}  // namespace

std::string OwnRootsCheck(const std::vector<std::string>& serverChainDer, const std::string& host) {
    if (serverChainDer.empty()) return "нет сертификата";
    const std::vector<std::string> roots = OwnRoots();

    // The built-in roots and the certificates the server sent, seen by the
    // chain engine as one additional store.
    Stores st;
    st.roots = RootsStore(roots);
    st.sent = MemoryStore();
    st.all = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (!st.roots || !st.sent || !st.all) return "хранилище";
    PCCERT_CONTEXT leaf = nullptr;
    // Only the leaf must parse; the rest of the sent chain is added best effort.
    if (!AddDer(st.sent, serverChainDer[0], &leaf) || !leaf) return "нет сертификата";
    for (size_t i = 1; i < serverChainDer.size(); ++i) AddDer(st.sent, serverChainDer[i], nullptr);
    if (!CertAddStoreToCollection(st.all, st.roots, 0, 0) ||
        !CertAddStoreToCollection(st.all, st.sent, 0, 0)) {
        CertFreeCertificateContext(leaf);
        return "хранилище";
    }

    // The usage list takes LPSTR, hence the writable copy; matching with AND on this one OID makes
    // a chain without server authentication fail with a status bit.
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool built =
        CertGetCertificateChain(nullptr, leaf, nullptr, st.all, &para, 0, nullptr, &chain) && chain;
    // Freed on both paths, since nothing below uses the leaf context again.
    CertFreeCertificateContext(leaf);
    if (!built) return "цепочка не построена";

    std::string reason;
    // Any other status bit refuses the server before the root is looked at, e.g. an expired leaf
    // gives "цепочка: 0x1".
    DWORD bits = chain->TrustStatus.dwErrorStatus & ~kUntrustedRoot;
    if (bits != 0) {
        reason = Hex("цепочка: ", bits);
    } else if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
        reason = "пустая цепочка";
    } else {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        // The last element of the first simple chain is the root the engine chose, which need not
        // be a built-in one.
        PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
        bool builtIn = false;
        for (const auto& der : roots)
            if (der.size() == root->cbCertEncoded &&
                std::memcmp(der.data(), root->pbCertEncoded, der.size()) == 0)
                builtIn = true;
        if (!builtIn) {
            reason = "чужой корень";
        } else {
            std::string name = host;
            if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
                name = name.substr(1, name.size() - 2);
            std::wstring wname = Widen(name);
            HTTPSPolicyCallbackData ssl{};
            ssl.cbStruct = sizeof ssl;
            ssl.dwAuthType = AUTHTYPE_SERVER;
            // Ignoring the unknown CA matches the mask above; the name check and the policy's
            // other rules still run.
            ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            ssl.pwszServerName = wname.data();
            CERT_CHAIN_POLICY_PARA policy{};
            policy.cbSize = sizeof policy;
            policy.pvExtraPolicyPara = &ssl;
            CERT_CHAIN_POLICY_STATUS status{};
            status.cbSize = sizeof status;
            if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
                reason = "политика SSL";
            else if (status.dwError != 0)
                reason = Hex("политика SSL: ", status.dwError);
        }
    }
    // Every branch sets reason and falls through here, so the chain is always freed; an empty
    // reason means accepted.
    CertFreeCertificateChain(chain);
    return reason;
}

}  // namespace dkl
