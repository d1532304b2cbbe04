// Channel sync: makes a folder hold exactly the files of a verified channel
// manifest, downloading only what differs as content-addressed blobs.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "update/manifest.h"
#include "update/progress.h"

namespace dkl {

// Entry point for a game copy: fetch and verify the channel's manifest,
// refuse a version older than the accepted one, sync, record the version.
// unreachable turns true only when the manifest could not be fetched for a
// transport reason.
bool FastUpdate(const std::wstring& copyDir, const std::string& base, const std::string& channel,
                const std::vector<std::string>& extraKeep, const ProgressFn& progress,
                std::atomic<bool>& cancel, std::string& error, bool& unreachable);

// Sync of root against a manifest in hand. keep lists manifest paths that are
// left alone once they exist. written (optional) gets the number of files
// replaced by this call.
bool FastSync(const std::wstring& root, const std::string& base, const FastManifest& manifest,
              const std::vector<std::string>& keep, const ProgressFn& progress,
              std::atomic<bool>& cancel, std::string& error, int* written = nullptr);

// False for a manifest path the sync must not touch: empty, over 512 bytes,
// absolute, with ':' or '\', or with an empty, "." or ".." segment.
bool FastPathOk(std::string_view path);

}  // namespace dkl
