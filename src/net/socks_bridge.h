// Loopback HTTP CONNECT proxy that carries each tunnel through the player's
// SOCKS5 proxy, and the host:port parser shared with the game route.
#pragma once

#include <string>

namespace dkl {

// "host:port" split at the last ':'; true when host is not empty and the
// port is 1..65535 (host and port are set in any case).
bool ParseHostPort(const std::string& text, std::string& host, int& port);
// Starts (or reuses) the bridge towards host:port; its loopback port, 0 on
// failure.
int SocksBridgeEnsure(const std::string& host, int port);

// Time limits of a bridge connection: the client's request head (15 s), the
// whole set-up through the proxy, from the connect to its last SOCKS5 answer
// (15 s), and an idle tunnel (60 s).
// A value of 0 restores that default (tests).
void SetSocksBridgeTimeoutsForTest(int headMs, int handshakeMs, int idleMs);

}  // namespace dkl
