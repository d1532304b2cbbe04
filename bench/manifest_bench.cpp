// Manifest parse benchmark: a signed manifest of N entries (default 500,000,
// entries as dkl-publish writes them, typical game paths) is checked and
// parsed with FastParseManifest; prints the body size, the time and the
// memory the parse takes on top of the body (peak resident set).
// Usage: manifest_bench [entries]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "update/manifest.h"

namespace {

long StatusKiB(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// Lets VmHWM start again from the current resident set.
void ResetPeak() {
    // Without this, VmHWM would still hold the peak from building and signing the body, which
    // would hide the parse's own peak.
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string Sign(const std::string& msg) {
    std::ifstream f(std::string(DKL_SOURCE_DIR) + "/tests/fakes/keys/game.key");
    std::string hex;
    f >> hex;
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i)
        seed[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()),
                   msg.size());
    // Base64 of 64 bytes is 88 characters. EncodeBlock also writes a terminating NUL, so 90 leaves
    // room for it, and the resize drops everything past the returned length.
    std::string b64(90, '\0');
    b64.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), sig, 64)));
    return b64;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 500000;
    std::string body = R"({"format":1,"channel":"bench","version":1,"files":[)";
    char line[256];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line,
                      R"(%s{"p":"Game/Data/Textures/pack%03zu/asset_%07zu.dds","h":"%064zx",)"
                      R"("s":%zu,"x":%zu})",
                      i ? ",\n" : "\n", i % 500, i, i * 2654435761u, 8192 + i, 4000 + i);
        body += line;
    }
    body += "\n]}\n";
    std::string doc = "DKM1 " + Sign(body) + "\n" + body;
    body.clear();
    // Freeing the body leaves only doc resident, so the "before" figure counts just the document
    // the parser reads.
    body.shrink_to_fit();

    long before = StatusKiB("VmRSS:");
    ResetPeak();
    auto t0 = std::chrono::steady_clock::now();
    dkl::FastManifest m;
    std::string error;
    bool ok = dkl::FastParseManifest(doc, "bench", dkl::KeyRole::Game, m, error);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long peak = StatusKiB("VmHWM:"), after = StatusKiB("VmRSS:");
    std::printf(
        "%zu entries, body %.1f MiB (%.0f bytes/entry): %s in %.2f s; resident before "
        "%.1f MiB, peak +%.1f MiB, after (manifest kept) +%.1f MiB\n",
        count, doc.size() / 1048576.0, double(doc.size()) / double(count),
        ok ? "parsed" : error.c_str(), secs, before / 1024.0, (peak - before) / 1024.0,
        (after - before) / 1024.0);
    // Succeeds only if the parse accepted the signature and kept every generated entry.
    return ok && m.files.size() == count ? 0 : 1;
}
