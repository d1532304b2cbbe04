// Legacy delta transfer: the older update path for servers without a signed
// channel. The copy's files are listed with their content hashes, the list
// goes to the server's legacy file server, and the server pushes back every
// file that differs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/progress.h"

namespace dkl {

// Brings the copy in dir up to date from the legacy file server host:port.
// Blocks the calling worker until the transfer ends.
bool DdtUpdate(const std::wstring& dir, const std::string& host, int port,
               const ProgressFn& progress, std::atomic<bool>& cancel, std::string& error);
// The launcher's own files, kept like the player's settings files.
void DdtSetLauncherFiles(const std::vector<std::string>& paths);

// root joined with a '/'-separated relative path.
std::wstring ToWinPath(const std::wstring& root, const std::string& rel);
// Creates every folder above path; true at once for a bare name.
bool EnsureParentDirs(const std::wstring& path);

// Content hash the legacy file list carries for a file (0 when it cannot be
// read).
uint32_t LegacyFileHash(const std::wstring& path, uint64_t size);

// Time-outs of the transfer and the clock they are measured with (tests).
struct DdtTimeouts {
    uint32_t connectMs = 20000;  // from the start until the server accepts
    // After the request: without the set advancing by minAdvance bytes (or
    // a file finishing) for this long, the server is taken as stalled.
    uint32_t idleMs = 90000;
    std::function<uint32_t()> now;  // empty: TickCount
    uint32_t minAdvance = 64 * 1024;
    // The whole set, from its announcement, at no less than minRate bytes a
    // second, and never less than minTotalMs.
    uint32_t minRate = 16 * 1024;
    uint32_t minTotalMs = 10 * 60 * 1000;
};
void SetDdtTimeoutsForTest(const DdtTimeouts& t);

// Platform layer (legacy_posix.cpp): the last system error code.
unsigned long LegacyLastError();

}  // namespace dkl
