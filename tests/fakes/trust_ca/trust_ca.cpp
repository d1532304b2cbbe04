// Adds a test CA (DER file) to the current user's ROOT store, so that the
// platform's HTTPS stack trusts the fakes' certificates in this prefix.
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dkl_trust_ca <ca.der>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (der.empty()) {
        std::fprintf(stderr, "dkl_trust_ca: cannot read %s\n", argv[1]);
        return 1;
    }
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()));
    if (!cert) {
        std::fprintf(stderr, "dkl_trust_ca: not a certificate (%lu)\n", GetLastError());
        return 1;
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    bool ok = store && CertAddCertificateContextToStore(store, cert,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    DWORD err = GetLastError();
    if (store) CertCloseStore(store, 0);
    if (!ok) {
        CertFreeCertificateContext(cert);
        std::fprintf(stderr, "dkl_trust_ca: cannot add to ROOT (%lu)\n", err);
        return 1;
    }
    // The chain engine, as the HTTPS stack asks it, must now take the CA as
    // a trusted root; a store that did not keep it fails here, by name,
    // rather than as certificate errors in the tests.
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool built = CertGetCertificateChain(HCCE_CURRENT_USER, cert, nullptr, nullptr, &para, 0,
                                         nullptr, &chain) != FALSE;
    err = GetLastError();
    DWORD status = built ? chain->TrustStatus.dwErrorStatus : 0;
    if (chain) CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
    if (!built) {
        std::fprintf(stderr, "dkl_trust_ca: no chain for the CA (%lu)\n", err);
        return 1;
    }
    // Only the root's own trust matters here; revocation cannot be checked
    // offline.
    constexpr DWORD kIgnored =
        CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    if (status & ~kIgnored) {
        std::fprintf(stderr, "dkl_trust_ca: the CA is not trusted after adding it (0x%08lx)\n",
                     status);
        return 1;
    }
    std::printf("test CA added to CurrentUser\\ROOT and trusted (chain status 0x%08lx)\n", status);
    return 0;
}
