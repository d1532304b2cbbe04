#include "support/sync_fixture.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "support/test_support.h"
#include "util/files.h"

extern char** environ;

namespace dkl::test {

std::string DevKeyPath(const std::string& role) {
    return std::string(DKL_SOURCE_DIR) + "/tests/fakes/keys/" + role + ".key";
}

std::string DevSign(const std::string& role, const std::string& msg) {
    std::string hex = ReadFile(Widen(DevKeyPath(role)));
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t n = sizeof sig;
    if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        throw std::runtime_error("signing failed");
    return std::string(reinterpret_cast<char*>(sig), n);
}

std::string Base64(const std::string& raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string SignedManifest(const std::string& role, const std::string& body) {
    return "DKM1 " + Base64(DevSign(role, body)) + "\n" + body;
}

void WriteTree(const std::wstring& root, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) WriteFile(JoinPath(root, Widen(rel)), data);
}

std::string BuiltExe(const std::string& relPath) { return std::string(DKL_BINARY_DIR) + "/" + relPath; }

bool PublishTree(const std::wstring& folder, const std::wstring& tree, const std::string& channel,
                 unsigned long long version, const std::string& extraArgs) {
    std::vector<std::string> args = {BuiltExe("tools/dkl-publish"), "publish", "--key", DevKeyPath("game"),
                                     "--out", Narrow(tree), "--channel", channel, "--version",
                                     std::to_string(version)};
    size_t pos = 0;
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
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace dkl::test
