#include "net/winhttp_errors.h"

namespace dkl::http_platform {
namespace {

// WinHTTP's codes (winhttp.h), as numbers.
constexpr unsigned long kTimeout = 12002, kNameNotResolved = 12007, kCannotConnect = 12029,
                        kConnectionError = 12030, kSecureChannelError = 12157,
                        kSecureFailure = 12175;
// The certificate's own faults, each with a code of its own.
constexpr unsigned long kCertCodes[] = {12037, 12038, 12045, 12057, 12169, 12170, 12179};
// Secure-failure flags that blame the certificate: revocation failed or
// revoked, invalid, unknown root, wrong name, expired, wrong usage.
constexpr unsigned long kCertFlags = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40;
// The secure channel itself failed.
constexpr unsigned long kChannelFlag = 0x80000000;

}  // namespace

Failure ClassifyWinHttp(const WinHttpFacts& f) {
    if (f.certRejected) return Failure::CertRejected;
    switch (f.code) {
        case kTimeout:
            return Failure::Timeout;
        case kNameNotResolved:
        case kCannotConnect:
            return Failure::NoConnection;
        case kConnectionError:
            // Without TLS 1.2 a server that wants it drops the handshake.
            return f.protocolsRefused ? Failure::Handshake : Failure::NoConnection;
        case kSecureFailure:
        case kSecureChannelError:
            if (f.secureFlags & kCertFlags) return Failure::Secure;
            if (f.protocolsRefused || (f.secureFlags & kChannelFlag)) return Failure::Handshake;
            // Windows names every certificate fault in the flags: 12175
            // without one is the handshake. Wine reports a refused
            // certificate as 12157 with no flags.
            return f.code == kSecureFailure ? Failure::Handshake : Failure::Secure;
        default:
            for (unsigned long c : kCertCodes)
                if (f.code == c) return Failure::Secure;
            return Failure::Other;
    }
}

}  // namespace dkl::http_platform
