// What a failed WinHTTP exchange is taken for: a refused certificate (which
// earns the retry with the launcher's own roots) must not be confused with a
// handshake that failed for want of TLS 1.2 (which no retry can help).
#include <gtest/gtest.h>

#include "net/winhttp_errors.h"

namespace dkl::http_platform {
namespace {

TEST(WinHttpErrors, ClassesFromCodeFlagsAndProtocols) {
    constexpr unsigned long kInvalidCa = 0x8, kCnInvalid = 0x10, kChannel = 0x80000000;
    struct Case {
        const char* name;
        WinHttpFacts facts;
        Failure want;
    } cases[] = {
        {"time-out", {12002, 0, false, false}, Failure::Timeout},
        {"no name", {12007, 0, false, false}, Failure::NoConnection},
        {"refused", {12029, 0, false, false}, Failure::NoConnection},
        {"reset", {12030, 0, false, false}, Failure::NoConnection},
        {"reset without TLS 1.2", {12030, 0, true, false}, Failure::Handshake},
        {"unknown root", {12175, kInvalidCa, false, false}, Failure::Secure},
        {"wrong name", {12175, kCnInvalid | kChannel, false, false}, Failure::Secure},
        {"certificate flag wins over refused TLS 1.2",
         {12175, kInvalidCa, true, false},
         Failure::Secure},
        {"secure failure, no certificate flag", {12175, 0, false, false}, Failure::Handshake},
        {"secure failure, channel flag", {12175, kChannel, false, false}, Failure::Handshake},
        {"secure failure without TLS 1.2", {12175, 0, true, false}, Failure::Handshake},
        // Wine's refused certificate.
        {"channel error, no flags", {12157, 0, false, false}, Failure::Secure},
        {"channel error without TLS 1.2", {12157, 0, true, false}, Failure::Handshake},
        {"channel error, channel flag", {12157, kChannel, false, false}, Failure::Handshake},
        {"invalid CA code", {12045, 0, false, false}, Failure::Secure},
        {"expired code", {12037, 0, false, false}, Failure::Secure},
        {"own check refused", {12030, 0, false, true}, Failure::CertRejected},
        {"own check refused, secure failure", {12175, 0, true, true}, Failure::CertRejected},
        {"something else", {12152, 0, false, false}, Failure::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassifyWinHttp(c.facts), c.want) << c.name;
}

}  // namespace
}  // namespace dkl::http_platform
