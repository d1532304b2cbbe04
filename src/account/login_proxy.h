// Game login proxy: a loopback HTTP server that the game client's login
// service is pointed at. A client login ("/uid.php?mode=login") gets the
// one-time game ticket of its account in place of the password and a fresh
// application digest; every other request is relayed to the auth service
// unchanged. Runs for the launcher's whole life.
#pragma once

#include <string>
#include <vector>

#include "util/platform.h"

namespace dkl {

// Opens 127.0.0.1:port and starts the accept thread; starts once per
// process (later calls return true at once). False when the port is taken;
// a later call may try again.
bool AuthProxyStart(int port);
// Deposits a sign-in for the next client login: replaces any ticket armed
// for the same login (ASCII case ignored). A ticket lives 600 s.
void AuthProxyArm(const std::string& login, const std::string& ticket);
// The tickets armed now and the one handed out last (the report scrubber
// masks them wherever they appear).
std::vector<std::string> AuthProxyTickets();
// Points the Rambler element of the client's ClientConfig.xml at
// 127.0.0.1:port, replacing only the text between its tags; appends the
// element when there is none. True when the file is right afterwards.
bool EnsureClientRamblerProxy(const std::wstring& path, int port);

// Internal steps, declared for tests.
// Handles one client connection and closes it. Only programs of this user
// are served, and only requests that name the proxy itself as Host (or no
// Host) and carry no Origin, so that a web page cannot use it.
void Serve(NativeSocket s);
// Puts login, ticket and their digest into the login request's query
// ("login", "passw", "akey"), appending the ones that are missing.
std::string RewriteLoginPath(const std::string& target, const std::string& login,
                             const std::string& ticket);

// Port the proxy listens on (0 before a successful start).
int AuthProxyPort();
// Forgets every armed ticket (tests).
void AuthProxyClearForTest();

}  // namespace dkl
