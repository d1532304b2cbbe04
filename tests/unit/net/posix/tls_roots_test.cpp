// The own certificate check on chains made here with OpenSSL.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/crypto.h"
#include "net/tls_roots.h"
#include "support/test_support.h"
#include "util/log.h"

namespace dkl {
namespace {

// Deleter that lets Key free its EVP_PKEY with EVP_PKEY_free when the unique_ptr goes out of
// scope.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Deleter that lets Cert free its X509 with X509_free.
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Generates a fresh P-256 EC key on every call. Roots of separate Chain objects therefore never
// match, which lets one chain's root act as a foreign root for another.
Key NewKey() {
    return Key(EVP_EC_gen("P-256"));
}

// Builds one X.509v3 extension from its OpenSSL config-string form, such as "critical,CA:TRUE",
// and appends it to cert. The context names issuer and subject so that the "hash" and "keyid"
// values can be computed from their keys. The ASSERT_NE in this void helper only returns from the
// helper: a bad value fails the test, but Make carries on.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    // X509_add_ext keeps its own copy, so the local extension is freed here.
    X509_EXTENSION_free(ext);
}

// Describes one certificate for Make. Validity offsets are in days from now: notBeforeDays=-1
// backdates by a day, and a positive value makes the certificate not yet valid. eku and san apply
// only to non-CA certificates, and a null pointer leaves that extension out.
struct CertSpec {
    std::string cn;
    bool ca = false;
    long notBeforeDays = -1;
    long notAfterDays = 365;
    const char* eku = "serverAuth";
    const char* san = nullptr;
};

// Signs spec's certificate for key with issuer's key (self-signed without one).
Cert Make(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
    Cert x(X509_new());
    // Version value 2 marks an X.509 v3 certificate, which is required for the extensions added
    // below.
    X509_set_version(x.get(), 2);
    // The counter is shared across calls. The first certificate gets serial 2, the next 3, and so
    // on, so no two certificates in the process share a serial.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
    // Offsets become seconds. For example, notAfterDays=-1 sets notAfter 86400 s in the past,
    // which makes the certificate already expired.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), spec.notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), spec.notAfterDays * 86400);
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate is its own signer: the issuer name copies its own subject,
    // and the key identifiers are computed against itself.
    X509* signer = issuer ? issuer : x.get();
    X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
    AddExt(x.get(), signer, NID_subject_key_identifier, "hash");
    // The authority key identifier is added only to issued certificates. It links a child to its
    // parent's subject key identifier.
    if (issuer) AddExt(x.get(), signer, NID_authority_key_identifier, "keyid");
    // CA certificates get the right to sign certificates and CRLs. End-entity certificates are
    // limited to digital signatures plus the optional extended key usage and alternative names.
    if (spec.ca) {
        AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExt(x.get(), signer, NID_key_usage, "critical,digitalSignature");
        if (spec.eku) AddExt(x.get(), signer, NID_ext_key_usage, spec.eku);
        if (spec.san) AddExt(x.get(), signer, NID_subject_alt_name, spec.san);
    }
    X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256());
    return x;
}

// Encodes the certificate as DER, the form that both the installed roots and OwnRootsCheck's input
// use. i2d_X509 allocates buf when given a pointer to null, so the bytes are copied into the
// string before OPENSSL_free.
std::string Der(X509* x) {
    unsigned char* buf = nullptr;
    int n = i2d_X509(x, &buf);
    std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return out;
}

// root -> intermediate -> leaf, with knobs for what may be wrong.
struct Chain {
    // Each Chain draws three new keys, so certificates from two Chain objects never cross-verify.
    Key rootKey = NewKey(), intKey = NewKey(), leafKey = NewKey();
    Cert root, intermediate, leaf;

    // The defaults give a CA intermediate and a serverAuth leaf. The leaf's SAN holds an exact DNS
    // name, a wildcard name and one IPv4 address. The root is a self-signed 3650-day CA in every
    // case.
    explicit Chain(CertSpec intSpec = {"Test Intermediate", true},
                   CertSpec leafSpec = {"server", false, -1, 365, "serverAuth",
                                        "DNS:game.example,DNS:*.cdn.example,IP:127.0.0.1"}) {
        // The order matters: each certificate needs its issuer already built to take its name, key
        // identifier and signature.
        root = Make({"Test Root", true, -1, 3650}, rootKey.get(), nullptr, nullptr);
        intermediate = Make(intSpec, intKey.get(), root.get(), rootKey.get());
        leaf = Make(leafSpec, leafKey.get(), intermediate.get(), intKey.get());
    }
    // Returns the chain as a server sends it, leaf first and then the intermediate. withRoot
    // appends the root as a third element.
    std::vector<std::string> Sent(bool withRoot = false) const {
        std::vector<std::string> out{Der(leaf.get()), Der(intermediate.get())};
        if (withRoot) out.push_back(Der(root.get()));
        return out;
    }
};

// SetUp unsets SSL_CERT_FILE so no platform trust file from elsewhere is seen. TearDown installs
// an empty list, which the first test shows restores the two built-in roots.
class OwnCheck : public ::testing::Test {
  protected:
    void SetUp() override { ::unsetenv("SSL_CERT_FILE"); }
    void TearDown() override { SetOwnRootsForTest({}); }
};

// Pins the built-in roots by their DER sizes and SHA-256 digests. It also shows that a non-empty
// override replaces them outright and an empty override brings them back.
TEST_F(OwnCheck, BuiltInRootsAreIsrgX1AndX2) {
    std::vector<std::string> roots = OwnRoots();
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].size(), 1391u);
    EXPECT_EQ(roots[1].size(), 543u);
    EXPECT_EQ(Sha256Hex(roots[0]),
              "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6");
    EXPECT_EQ(Sha256Hex(roots[1]),
              "69729b8e15a86efc177a57afb7171dfc64add28c2fca8cf1507e34453ccb1470");
    SetOwnRootsForTest({"x"});
    EXPECT_EQ(OwnRoots(), std::vector<std::string>{"x"});
    SetOwnRootsForTest({});
    EXPECT_EQ(OwnRoots().size(), 2u);
}

// An empty string from OwnRootsCheck means the chain was accepted. Anything else is the refusal
// reason.
TEST_F(OwnCheck, AcceptsChainEndingInAnInstalledRoot) {
    Chain c;
    SetOwnRootsForTest({Der(c.root.get())});
    // Host matching ignores case, *.cdn.example covers exactly one label, and the IP literal
    // matches the IP entry. Each host passes both with and without the root in the sent chain.
    for (const char* host : {"game.example", "GAME.example", "a.cdn.example", "127.0.0.1"}) {
        EXPECT_EQ(OwnRootsCheck(c.Sent(), host), "") << host;
        EXPECT_EQ(OwnRootsCheck(c.Sent(true), host), "") << host << " root sent too";
    }
    // The host check is the last step: names that do not match.
    for (const char* host : {"other.example", "a.b.cdn.example", "127.0.0.2", "[::1]"})
        EXPECT_EQ(OwnRootsCheck(c.Sent(), host), "политика SSL: 0x800b010f") << host;
}

// Each case installs a single root and compares the exact reason string. Time, purpose and
// missing-issuer faults give a chain code. A well-formed chain whose sent root is not installed
// gives the foreign-root text. The last case shows that a chain fault is still reported when the
// root is also foreign.
TEST_F(OwnCheck, Refusals) {
    Chain good;
    // The intermediate was valid from 30 days ago until one day ago, so it has expired.
    Chain expiredInt({"Old Intermediate", true, -30, -1});
    Chain clientOnly({"Test Intermediate", true},
                     {"server", false, -1, 365, "clientAuth", "DNS:game.example"});
    // The leaf's notBefore lies 10 days ahead, so it is not yet valid.
    Chain notYet({"Test Intermediate", true},
                 {"server", false, 10, 365, "serverAuth", "DNS:game.example"});
    // Only this chain's root is used, as a root that never signed the other chains.
    Chain other;

    struct Case {
        const char* name;
        const Chain* chain;
        bool sendRoot;
        std::string installed;  // DER of the one trusted root
        std::string reason;
    } cases[] = {
        {"foreign root sent", &good, true, Der(other.root.get()), "чужой корень"},
        {"foreign root not sent", &good, false, Der(other.root.get()), "цепочка: 0x10000"},
        {"expired intermediate", &expiredInt, false, Der(expiredInt.root.get()), "цепочка: 0x1"},
        {"leaf not yet valid", &notYet, false, Der(notYet.root.get()), "цепочка: 0x1"},
        {"not for servers", &clientOnly, false, Der(clientOnly.root.get()), "цепочка: 0x10"},
        // An untrusted root only is not a chain error; it must still be ours.
        {"expired and foreign", &expiredInt, true, Der(other.root.get()), "цепочка: 0x1"},
    };
    // The installed set is replaced on each pass, so no case sees a root left by an earlier one.
    for (const auto& c : cases) {
        SetOwnRootsForTest({c.installed});
        EXPECT_EQ(OwnRootsCheck(c.chain->Sent(c.sendRoot), "game.example"), c.reason) << c.name;
    }
    // Input without a parsable certificate, whether empty or not DER, gets the no-certificate
    // text. This comes before any issuer search.
    SetOwnRootsForTest({Der(good.root.get())});
    EXPECT_EQ(OwnRootsCheck({}, "game.example"), "нет сертификата");
    EXPECT_EQ(OwnRootsCheck({"not a certificate"}, "game.example"), "нет сертификата");
    // The leaf alone: the intermediate is nowhere to be found.
    EXPECT_EQ(OwnRootsCheck({Der(good.leaf.get())}, "game.example"), "цепочка: 0x10000");
    // After all refusals, the good chain still passes with its own root installed.
    EXPECT_EQ(OwnRootsCheck(good.Sent(), "game.example"), "");
}

// The root is written as PEM to a temporary file that SSL_CERT_FILE names. The check still calls
// it foreign until the same DER is installed among its own roots.
TEST_F(OwnCheck, SystemTrustDoesNotMakeARootOurs) {
    // The platform trust store (here SSL_CERT_FILE) holds the root; the
    // check still wants it among its own.
    Chain c;
    test::TempDir t;
    std::string pem;
    {
        // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the text is copied into
        // pem before BIO_free.
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, c.root.get());
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        pem.assign(data, static_cast<size_t>(n));
        BIO_free(bio);
    }
    test::WriteFile(t / L"ca.pem", pem);
    ::setenv("SSL_CERT_FILE", (t.narrow() + "/ca.pem").c_str(), 1);
    EXPECT_EQ(OwnRootsCheck(c.Sent(), "game.example"), "чужой корень");
    SetOwnRootsForTest({Der(c.root.get())});
    EXPECT_EQ(OwnRootsCheck(c.Sent(), "game.example"), "");
}

// DK_TLS_OWN_ROOTS is read once and cached until ResetTlsModeForTest. A later change, even setting
// it to an empty value, only counts after a reset. Sticky mode starts off, and only the call to
// TlsOwnRootsSwitchOn that turns it on returns true.
TEST(TlsMode, EnvironmentAndStickyMode) {
    ResetTlsModeForTest();
    ::unsetenv("DK_TLS_OWN_ROOTS");
    EXPECT_FALSE(TlsOwnRootsForced());
    ::setenv("DK_TLS_OWN_ROOTS", "", 1);
    EXPECT_FALSE(TlsOwnRootsForced()) << "read once per process";
    ResetTlsModeForTest();
    EXPECT_TRUE(TlsOwnRootsForced()) << "present, even empty";
    ::unsetenv("DK_TLS_OWN_ROOTS");
    ResetTlsModeForTest();

    EXPECT_FALSE(TlsOwnRootsSticky());
    EXPECT_TRUE(TlsOwnRootsSwitchOn());
    EXPECT_FALSE(TlsOwnRootsSwitchOn()) << "only the first switch reports it";
    EXPECT_TRUE(TlsOwnRootsSticky());
    // Reset so that tests running afterwards start with sticky mode off.
    ResetTlsModeForTest();
}

// The refusal becomes one log line with the host, the reason in parentheses, and a CRLF ending.
TEST(TlsMode, RefusalLogLine) {
    test::TempDir t;
    LogInit(t.path());
    LogOwnRootsRefusal("game.example", "чужой корень");
    EXPECT_NE(
        test::LogText().find(
            "TLS: сертификат game.example не прошёл проверку (чужой корень) — запрос прерван\r\n"),
        std::string::npos);
    // Undoes LogInit so later tests do not write into this test's directory.
    LogResetForTest();
}

}  // namespace
}  // namespace dkl
