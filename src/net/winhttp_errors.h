// What a failed WinHTTP exchange means for the HTTPS client: the failure
// class of the platform seam, told from the error code and what the request
// saw on its way. Plain numbers, so the rules are checked on every platform.
#pragma once

#include "net/http_transport.h"

namespace dkl::http_platform {

struct WinHttpFacts {
    unsigned long code = 0;         // the failing call's error
    unsigned long secureFlags = 0;  // flags of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE; 0: none came
    bool protocolsRefused = false;  // the session took neither TLS 1.2 + 1.3 nor TLS 1.2 alone
    bool certRejected = false;      // the launcher's own check refused the server
};

Failure ClassifyWinHttp(const WinHttpFacts& facts);

}  // namespace dkl::http_platform
