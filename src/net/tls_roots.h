// The launcher's own certificate check: a server is accepted when the chain
// built with the certificates it sent ends, byte for byte, in one of the two
// built-in roots (ISRG Root X1, X2), is valid for server authentication and
// names the host. Used by the HTTPS client when the platform's trust store
// refuses a site, and from then on for the rest of the process.
#pragma once

#include <string>
#include <vector>

namespace dkl {

// Own-roots mode for the next request: sticky mode, or "DK_TLS_OWN_ROOTS" in
// the environment (any value; read once per process).
bool TlsOwnRootsForced();
bool TlsOwnRootsSticky();
// Switches the sticky mode on; true when this call was the one that did it.
bool TlsOwnRootsSwitchOn();

// Runs the check on the server's certificates as sent (DER, leaf first) for
// the URL host. Empty result = accepted; otherwise the reason ("чужой корень",
// "цепочка: 0x10000", ...).
std::string OwnRootsCheck(const std::vector<std::string>& serverChainDer, const std::string& host);
// Writes the refusal line of the check to the log.
void LogOwnRootsRefusal(const std::string& host, const std::string& reason);

// The roots the check trusts (the built-in ones unless a test replaced them).
std::vector<std::string> OwnRoots();
// Test seams: replace the trusted roots (an empty list restores the built-in
// ones), and forget the sticky mode and the environment reading.
void SetOwnRootsForTest(const std::vector<std::string>& der);
void ResetTlsModeForTest();

}  // namespace dkl
