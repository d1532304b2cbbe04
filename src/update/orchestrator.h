// Update orchestration: one background worker brings one game copy up to
// date, seeding a new copy from another copy on disk first, and publishes
// progress and the result into the application state.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "update/progress.h"

namespace dkl {

// A file found by Walk.
struct LocalFile {
    std::string path;  // relative, UTF-8, '/' separators
    uint64_t size = 0;
    uint64_t mtime = 0;  // file time as FileSizeMtime gives it
};

// Starts the check/update worker of copy 0..2 unless one runs. fullCheck
// asks for verification and repair. UI thread.
void StartUpdate(int index, bool fullCheck);
// Updates are switched off for this administrator.
bool NoUpdates();

// Fills an empty copy with the client, its top-level libraries and Game/
// (without the player's settings files) of another folder. True when at
// least one file was copied.
bool SeedCopyFrom(const std::wstring& source, const std::wstring& target,
                  const std::vector<std::wstring>& skip, const ProgressFn& progress,
                  std::atomic<bool>& cancel);
// Files under root/rel, recursively; top-level folders named in skip
// (ignoring case) are left out.
void Walk(const std::wstring& root, const std::wstring& rel, std::vector<LocalFile>& out,
          const std::vector<std::wstring>& skip);
// The signed channel of a server: its fast channel, else its id, with
// "-classic" for the classic variant.
std::string UpdateChannelName(const GameServerCfg& server, bool classic);

}  // namespace dkl
