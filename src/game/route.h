// Where the game client connects, and the outside UDP relay program that
// carries game traffic through the player's SOCKS5 proxy.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace dkl {

// Points the copy's client at the server, directly or through the game
// relay (started or replaced as needed). Play worker, right before a launch.
void PrepareGameRoute(const std::wstring& copyDir, const GameServerCfg& server);
// With the proxy on: the running game relay forwards to another server.
bool GameRouteBusyFor(const GameServerCfg& server);

// A relay owned by one user of it (the update worker's legacy transfer).
class UdpRelay {
  public:
    UdpRelay() = default;
    ~UdpRelay() { Stop(); }
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Replaces a relay of this object; true when the new one started.
    bool Start(int localPort, const std::string& host, int port);
    void Stop();

  private:
    int process_ = -1;
};

// Rewrites the Value of the client's server Address element in place.
void SetClientGameAddress(const std::wstring& path, const std::string& address);
// Starts the relay program towards host:port; its process handle, or -1.
int StartRelay(int localPort, const std::string& host, int port);
// The relay program beside the launcher.
std::wstring RelayProgramPath();
// Ends the game relay and forgets it (tests).
void ResetGameRouteForTest();

// Platform layer (route_posix.cpp).
// File name of the relay program.
std::string RelayProgramName();
// Starts program with these arguments in workDir, without a shell and
// without inherited handles; the process handle, or -1 with err set.
int SpawnDetachedProgram(const std::wstring& program, const std::vector<std::string>& args,
                         const std::wstring& workDir, unsigned long& err);
// Ends every process of this user whose program name is name (ignoring case).
void KillProcessesNamed(const std::string& name);
void RouteSleepMs(int ms);

}  // namespace dkl
