/*
 * Test fixtures for the update tests. DevSign and SignedManifest sign channel manifests with the
 * Ed25519 development keys. PublishTree runs the built dkl-publish tool as a child process and
 * waits for it. FakeUpdateService starts the Python fake service and keeps its process and
 * lifeline descriptor until destruction. While it lives, SSL_CERT_FILE points at the service's CA.
 * Its query methods read the service's /_ctl endpoints over HTTP, using root() rather than base().
 */
#include "support/sync_fixture.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/http_testing.h"
#include "support/process_helpers.h"
#include "support/test_support.h"
#include "util/files.h"

extern char** environ;

namespace dkl::test {

std::string DevKeyPath(const std::string& role) {
    return std::string(DKL_SOURCE_DIR) + "/tests/fakes/keys/" + role + ".key";
}

std::string DevSign(const std::string& role, const std::string& msg) {
    // The key file holds the seed as hex. Only the first 64 hex characters are used, two per byte.
    // A short or non-hex file makes std::stoi throw.
    std::string hex = ReadFile(Widen(DevKeyPath(role)));
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i)
        seed[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t n = sizeof sig;
    // Ed25519 signs in one shot with no separate digest, hence the null digest and the single
    // EVP_DigestSign call. On success n holds the real signature length.
    if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1)
        throw std::runtime_error("signing failed");
    return std::string(reinterpret_cast<char*>(sig), n);
}

std::string Base64(const std::string& raw) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes, with no line breaks, and
    // then a NUL. The buffer has room for that NUL, and the resize drops it. For example, 64 bytes
    // give 4 * 22 = 88 characters.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string SignedManifest(const std::string& role, const std::string& body) {
    // The signature covers only the body, not the header line put in front of it.
    return "DKM1 " + Base64(DevSign(role, body)) + "\n" + body;
}

void WriteTree(const std::wstring& root, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) WriteFile(JoinPath(root, Widen(rel)), data);
}

std::string BuiltExe(const std::string& relPath) {
    return std::string(DKL_BINARY_DIR) + "/" + relPath;
}

bool PublishTree(const std::wstring& folder, const std::wstring& tree, const std::string& channel,
                 unsigned long long version, const std::string& extraArgs) {
    std::vector<std::string> args = {BuiltExe("tools/dkl-publish"),
                                     "publish",
                                     "--key",
                                     DevKeyPath("game"),
                                     "--out",
                                     Narrow(tree),
                                     "--channel",
                                     channel,
                                     "--version",
                                     std::to_string(version)};
    size_t pos = 0;
    // extraArgs is split on single spaces, and empty pieces from repeated spaces are dropped. With
    // no quoting, no extra argument can contain a space.
    while (pos < extraArgs.size()) {
        size_t sp = extraArgs.find(' ', pos);
        if (sp == std::string::npos) sp = extraArgs.size();
        if (sp > pos) args.push_back(extraArgs.substr(pos, sp - pos));
        pos = sp + 1;
    }
    args.push_back(Narrow(folder));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The tool's stdout goes to /dev/null, while stderr stays with the test.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be the full path that BuiltExe gives.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int st = 0;
    waitpid(pid, &st, 0);
    // A run that ends by a signal, or with any non-zero code, counts as failure.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

FakeUpdateService::FakeUpdateService(const std::wstring& tree, const std::string& prefix) {
    std::string script = std::string(DKL_SOURCE_DIR) + "/tests/fakes/fake_services.py";
    std::vector<std::string> args = {"/usr/bin/python3",
                                     script,
                                     "--plugins",
                                     "update",
                                     "--stdin-lifeline",
                                     "--set",
                                     "update_tree=" + Narrow(tree),
                                     "--set",
                                     "update_prefix=" + prefix};
    // The helper's first line must be "READY " followed by JSON with base and ca. Otherwise base_
    // stays empty and ok() is false, while pid_ may already be set so that the destructor still
    // stops the process.
    const std::string line = SpawnHelper(std::move(args), pid_, lifeline_);
    if (line.rfind("READY ", 0) != 0) return;
    auto j = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (j.is_discarded()) return;
    root_ = j.value("base", "");
    base_ = root_ + prefix;
    setenv("SSL_CERT_FILE", j.value("ca", "").c_str(), 1);
    // Called only after SSL_CERT_FILE has been set. The destructor repeats the call after removing
    // the variable.
    HttpForgetTrustStoreForTest();
}

FakeUpdateService::~FakeUpdateService() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st = 0;
        // Waiting reaps the child, so no zombie is left behind for the next test.
        waitpid(pid_, &st, 0);
    }
    if (lifeline_ >= 0) close(lifeline_);
    unsetenv("SSL_CERT_FILE");
    HttpForgetTrustStoreForTest();
}

bool FakeUpdateService::Control(const std::string& json) {
    return HttpRequest("POST", root_ + "/_ctl/update", json, "application/json", 10000).status ==
           200;
}

void FakeUpdateService::Reset() {
    HttpRequest("POST", root_ + "/_ctl/reset", "", "", 10000);
}

int FakeUpdateService::BlobRequests(const std::string& hash) {
    auto j = nlohmann::json::parse(HttpRequest("GET", root_ + "/_ctl/update", "", "", 10000).body,
                                   nullptr, false);
    if (j.is_discarded()) return -1;
    // Gives 0 when the hash has no entry in blob_requests, and -1 when the body is not JSON.
    return j["blob_requests"].value(hash, 0);
}

int FakeUpdateService::TlsConnections() {
    auto j = nlohmann::json::parse(HttpRequest("GET", root_ + "/_ctl/stats", "", "", 10000).body,
                                   nullptr, false);
    if (j.is_discarded()) return -1;
    // Gives -1 both for a body that is not JSON and for a missing count.
    return j.value("tls_connections", -1);
}

std::vector<std::string> FakeUpdateService::Ranges(const std::string& hash) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(HttpRequest("GET", root_ + "/_ctl/log", "", "", 10000).body,
                                   nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& r : j) {
        // Matches on a substring of the path, keeping log order. Each log entry holds headers as
        // name/value pairs.
        if (r.value("path", "").find(hash) == std::string::npos) continue;
        std::string range;
        for (const auto& h : r["headers"])
            if (h.size() == 2 && h[0].get<std::string>() == "Range")
                range = h[1].get<std::string>();
        out.push_back(range);
    }
    return out;
}

}  // namespace dkl::test
