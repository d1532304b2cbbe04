// Hex forms, the empty-key rule and the once-per-process device identifier.
#include "net/crypto.h"

#include <cstdio>
#include <mutex>

#include "net/crypto_platform.h"

namespace dkl {
namespace {

namespace cp = crypto_platform;

// Two lower-case digits per byte, high nibble first: the bytes 0x0f, 0xa0 become "0fa0", and empty
// input gives an empty string.
std::string ToHex(const std::string& raw) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Empty when the platform hash fails, so callers see a failure as empty text.
std::string HexDigest(cp::Algo algo, std::string_view key, std::string_view text) {
    std::string raw;
    if (!cp::Hash(algo, key, text, raw)) return {};
    return ToHex(raw);
}

// One lock for the cached identifier and the fact source: concurrent first
// callers wait for the one computation instead of repeating it.
std::mutex g_hwidMu;
// Empty means not yet computed or last attempt failed; read and written only under g_hwidMu.
std::string g_hwidCached;
// When set, DeviceHwid takes its facts from here instead of from the platform.
std::function<MachineFacts()> g_factsForTest;

}  // namespace

std::string Md5Hex(std::string_view text) {
    return HexDigest(cp::Algo::Md5, {}, text);
}

std::string Sha256Hex(std::string_view text) {
    return HexDigest(cp::Algo::Sha256, {}, text);
}

// An empty key makes cp::Hash compute a plain digest, so in that case this equals Sha256Hex(text).
std::string HmacSha256Hex(std::string_view key, std::string_view text) {
    return HexDigest(cp::Algo::Sha256, key, text);
}

std::string Sha256HexOfFile(const std::wstring& path) {
    std::string raw;
    if (!cp::HashFile(path, raw)) return {};
    return ToHex(raw);
}

// found, size and mtime come from the platform call even when hex stays empty because the size
// differs from expectSize.
FileDigest Sha256OfFileSized(const std::wstring& path, uint64_t expectSize) {
    FileDigest d;
    std::string raw;
    if (cp::HashFileOfSize(path, expectSize, d.found, d.size, d.mtime, raw)) d.hex = ToHex(raw);
    return d;
}

TreeHasher::TreeHasher(const std::wstring& root) : tree_(cp::TreeNew(root)) {}

TreeHasher::~TreeHasher() {
    cp::TreeFree(tree_);
}

FileDigest TreeHasher::Sha256OfFileSized(std::string_view rel, uint64_t expectSize) {
    FileDigest d;
    std::string raw;
    if (cp::HashTreeFileOfSize(tree_, rel, expectSize, d.found, d.size, d.mtime, raw))
        d.hex = ToHex(raw);
    return d;
}

// The context is made once and Reset starts each digest; a failed allocation leaves ok_ false.
Sha256Stream::Sha256Stream() : ctx_(cp::StreamNew()) {
    Reset();
}

Sha256Stream::~Sha256Stream() {
    if (ctx_) cp::StreamFree(ctx_);
}

void Sha256Stream::Reset() {
    // A false ok_ blocks all later updates and makes FinishHex return empty until the next
    // successful Reset.
    ok_ = ctx_ && cp::StreamStart(ctx_);
}

void Sha256Stream::Update(const void* data, size_t n) {
    // Zero-length pieces are skipped without touching the context, and a failed update stays
    // failed.
    if (ok_ && n > 0) ok_ = cp::StreamUpdate(ctx_, data, n);
}

std::string Sha256Stream::FinishHex() {
    std::string raw;
    bool ok = ok_ && cp::StreamFinish(ctx_, raw);
    // Cleared so that a second FinishHex without a Reset returns empty rather than finishing the
    // context again.
    ok_ = false;
    return ok ? ToHex(raw) : std::string();
}

std::string RandomHex(size_t n) {
    // An n of 0 returns empty text without asking the generator.
    if (n == 0) return {};
    std::string raw;
    if (!cp::RandomBytes(n, raw)) return {};
    return ToHex(raw);
}

bool Ed25519Verify(std::string_view sig64, std::string_view pub32, std::string_view msg) {
    // Wrong sizes are refused here, before the platform check sees them.
    if (sig64.size() != 64 || pub32.size() != 32) return false;
    return cp::Ed25519Check(sig64, pub32, msg);
}

std::string DeviceMaterial(const MachineFacts& f) {
    char vol[16];
    // The serial as eight upper-case hex digits with leading zeros, so 0x1A2B gives "00001A2B";
    // the signature is formatted the same way after the vendor and a colon.
    std::snprintf(vol, sizeof vol, "%08lX", static_cast<unsigned long>(f.volumeSerial));
    char cpu[64];
    std::snprintf(cpu, sizeof cpu, "%s:%08X", f.cpuVendor.c_str(),
                  static_cast<unsigned>(f.cpuSignature));
    // With guid "g", product "p", serial 0x1A2B, vendor "V" and signature 0x306A9, the text is
    // "dk1|g|p|00001A2B|V:000306A9".
    return "dk1|" + f.machineGuid + "|" + f.productId + "|" + vol + "|" + cpu;
}

std::string DeviceHwid() {
    std::lock_guard<std::mutex> lock(g_hwidMu);
    if (!g_hwidCached.empty()) return g_hwidCached;
    // Facts come from the test source when one is installed, and otherwise from the machine.
    MachineFacts facts = g_factsForTest ? g_factsForTest() : cp::ReadMachineFacts();
    // A failed digest leaves the cache empty so the next call tries again.
    g_hwidCached = Sha256Hex(DeviceMaterial(facts));
    return g_hwidCached;
}

void SetMachineFactsForTest(std::function<MachineFacts()> source) {
    std::lock_guard<std::mutex> lock(g_hwidMu);
    g_factsForTest = std::move(source);
    // Clearing the cache under the same lock makes the next DeviceHwid use the new source.
    g_hwidCached.clear();
}

}  // namespace dkl
