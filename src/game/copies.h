// Game copies (one folder per server beside the launcher) and the clients
// the launcher started.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"

namespace dkl {

// A client started by the launcher.
struct RunningClient {
    uint32_t pid = 0;
    std::string login;
    int server = 0;    // copy index
    int process = -1;  // pidfd when it could be opened, else -1
    uint32_t startTick = 0;
};

// An abnormal client exit waiting for the automatic report.
struct GameExit {
    int server = 0;
    uint32_t exitCode = 0;
    uint32_t seconds = 0;
};

// Plain copy folder of index 0..2.
std::wstring WideDir(int index);
// Folder of the copy in use (the "_classic" one while that variant is chosen).
std::wstring CopyDir(int index);
// Configuration entry of the index; the test server's addresses come from
// the access probe.
GameServerCfg CopyServer(int index);
// A client of this copy is running.
bool GameRunningIn(const std::wstring& copyDir);
// Lower-case MD5 of the copy's client executable, or empty. UI thread.
std::string ClientHash(int index);
// Sends the selected server and its client hash with the next sign-ins.
void UpdateClientContext();

void AddRunning(uint32_t pid, const std::string& login, int index);
bool RunningFor(const std::string& login, int index);
// Parallel-play rules; sets the status when it refuses.
bool CanLaunchMore(int index, const GameServerCfg& server);
// Removes ended clients, recording abnormal exits. Call with g_mu held.
void PruneRunningLocked();
// Removes desktop entries of the older launcher distribution (detached).
void RemoveOldShortcutsAsync();

}  // namespace dkl
