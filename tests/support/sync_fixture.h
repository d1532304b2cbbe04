// Helpers for the update tests: signing channel manifests with the
// development keys, running dkl-publish, and small file trees.
#pragma once

#include <map>
#include <string>

namespace dkl::test {

// Private seed (hex) of a development key role: "game" or "launcher".
std::string DevKeyPath(const std::string& role);
// Ed25519 signature of msg with a development key, as raw 64 bytes.
std::string DevSign(const std::string& role, const std::string& msg);
std::string Base64(const std::string& raw);
// "DKM1 " + base64 signature + LF + body, signed with a development key.
std::string SignedManifest(const std::string& role, const std::string& body);

// Writes every rel path -> content under root.
void WriteTree(const std::wstring& root, const std::map<std::string, std::string>& files);
// Runs dkl-publish publish (game key) of folder into tree; true on exit 0.
bool PublishTree(const std::wstring& folder, const std::wstring& tree, const std::string& channel,
                 unsigned long long version, const std::string& extraArgs = "");
// Path of a built executable in the build tree.
std::string BuiltExe(const std::string& relPath);

}  // namespace dkl::test
