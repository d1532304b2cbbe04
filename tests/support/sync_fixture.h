// Helpers for the update tests: signing channel manifests with the
// development keys, running dkl-publish, and small file trees.
#pragma once

#include <map>
#include <string>
#include <vector>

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

// tests/fakes/fake_services.py with only the update plug-in, serving a
// published tree below base(). Trusts its CA through SSL_CERT_FILE for the
// life of the object; stops the program on destruction.
class FakeUpdateService {
  public:
    explicit FakeUpdateService(const std::wstring& tree, const std::string& prefix = "/upd");
    ~FakeUpdateService();
    FakeUpdateService(const FakeUpdateService&) = delete;
    FakeUpdateService& operator=(const FakeUpdateService&) = delete;

    bool ok() const { return pid_ > 0 && !base_.empty(); }
    // Update base URL, e.g. https://127.0.0.1:P/upd
    const std::string& base() const { return base_; }
    const std::string& root() const { return root_; }
    // POST /_ctl/update with a JSON object; true on 200.
    bool Control(const std::string& json);
    // Requests of one blob hash so far.
    int BlobRequests(const std::string& hash);
    // TLS connections accepted since the start or the last Reset.
    int TlsConnections();
    // Range header values of the requests of one blob, in order ("" = none).
    std::vector<std::string> Ranges(const std::string& hash);
    void Reset();

  private:
    int pid_ = -1;
    int lifeline_ = -1;
    std::string base_, root_;
};

}  // namespace dkl::test
