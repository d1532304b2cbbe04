// Signed channel manifests: fetch, Ed25519 check against the built-in key of
// a role, parse; and the accepted-version record that stops rollbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dkl {

enum class KeyRole : int { Game = 0, Launcher = 1 };

struct FastFile {
    std::string path;  // relative, "/" separators
    std::string hash;  // SHA-256 hex, 64 characters
    uint64_t size = 0;
    uint64_t packedSize = 0;  // 0: the blob is the plain file
};

struct FastManifest {
    std::string channel;
    uint64_t version = 0;
    std::string meta;  // compact JSON of "meta", empty when absent
    std::vector<FastFile> files;
};

// Body cap of a manifest download, fit for a channel of 500,000 files. A
// published entry is about 130 bytes ({"p":…,"h":<64 hex>,"s":…,"x":…} with
// a 40-byte path); 268 bytes per entry leaves room for paths of about 170
// bytes and still keeps the body in memory at a bounded size.
constexpr size_t kManifestBodyCap = 128u << 20;  // 134,217,728 = 500,000 x 268.4

// GET base + "/channels/" + channel + "/manifest.dkm", verify and parse it.
// rejected (optional) turns true only when a document arrived and was refused.
bool FastFetchManifest(const std::string& base, const std::string& channel, KeyRole role,
                       FastManifest& manifest, std::string& error, bool* rejected = nullptr);

// Test seam: another manifest cap (0 restores the built-in one).
void FastSetManifestCapForTest(size_t cap);

// The document checks of FastFetchManifest on a body in hand (no log line).
bool FastParseManifest(std::string_view body, const std::string& channel, KeyRole role,
                       FastManifest& manifest, std::string& error);

// The 32 raw bytes of a role's built-in public key (empty when the build
// setting is not 64 hex digits).
std::string FastPublicKey(KeyRole role);

// Accepted-version record "dklauncher.fastver" of a copy. True with the
// version when the record names exactly this channel.
bool FastAcceptedVersion(const std::wstring& copyDir, const std::string& channel,
                         uint64_t& version);
bool FastRecordVersion(const std::wstring& copyDir, const std::string& channel, uint64_t version);

}  // namespace dkl
