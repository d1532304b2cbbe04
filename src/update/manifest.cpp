#include "update/manifest.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "dkl/build_settings.h"
#include "net/crypto.h"
#include "net/http.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

const char kCorrupt[] = "манифест повреждён";
const char kBadSig[] = "подпись обновления не сходится — обновление отклонено";
const char kOtherChannel[] = "манифест другого канала";

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding stops at the first '='; every byte before it must be in the
// alphabet (CR and spaces included).
bool DecodeB64(std::string_view in, std::string& out) {
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        const char* p = c ? std::strchr(kB64, c) : nullptr;
        if (!p) return false;
        acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using Json = nlohmann::json;

// The deepest nesting a manifest needs is three (root, "files", a file);
// "meta" is free-form but small. Deeper documents would take the stack with
// them when serialised.
constexpr int kMaxDepth = 64;

bool DepthWithin(std::string_view json, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : json) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Unsigned 64-bit member; false for a value that is not a number.
bool ReadU64(const Json& v, uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
        return true;
    }
    if (v.is_number_integer()) {
        out = static_cast<uint64_t>(v.get<int64_t>());
        return true;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        out = d > 0 && d < 1.8446744073709552e19 ? static_cast<uint64_t>(d) : 0;
        return true;
    }
    return false;
}

bool ReadStr(const Json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        out.clear();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool ReadU64Member(const Json& obj, const char* key, uint64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        out = 0;
        return true;
    }
    return ReadU64(*it, out);
}

bool ReadFile(const Json& v, FastFile& f) {
    if (!v.is_object()) return false;
    return ReadStr(v, "p", f.path) && ReadStr(v, "h", f.hash) && ReadU64Member(v, "s", f.size) &&
           ReadU64Member(v, "x", f.packedSize);
}

bool ParseBody(std::string_view body, const std::string& channel, FastManifest& m,
               std::string& error) {
    if (!DepthWithin(body, kMaxDepth)) {
        error = kCorrupt;
        return false;
    }
    Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = kCorrupt;
        return false;
    }
    auto fmt = doc.find("format");
    if (fmt != doc.end() && !fmt->is_number()) {
        error = kCorrupt;
        return false;
    }
    if (fmt == doc.end() || fmt->get<double>() != 1.0) {
        error = kOtherChannel;
        return false;
    }
    std::string docChannel;
    if (!ReadStr(doc, "channel", docChannel)) {
        error = kCorrupt;
        return false;
    }
    if (docChannel != channel) {
        error = kOtherChannel;
        return false;
    }
    m = FastManifest{};
    m.channel = channel;
    if (!ReadU64Member(doc, "version", m.version)) {
        error = kCorrupt;
        return false;
    }
    if (auto meta = doc.find("meta"); meta != doc.end())
        m.meta = meta->dump(-1, ' ', false, Json::error_handler_t::replace);

    auto files = doc.find("files");
    if (files == doc.end() || files->is_null()) return true;
    if (!files->is_array() && !files->is_object()) {
        error = kCorrupt;
        return false;
    }
    // nlohmann's object keeps its keys in byte-wise order, which is the
    // order the entries of an object-valued "files" are taken in.
    std::vector<FastFile> out;
    out.reserve(files->size());
    for (const auto& v : *files) {
        FastFile f;
        if (!ReadFile(v, f) || f.hash.size() != 64) {
            error = kCorrupt;
            return false;
        }
        out.push_back(std::move(f));
    }
    m.files = std::move(out);
    return true;
}

}  // namespace

std::string FastPublicKey(KeyRole role) {
    std::string_view hex =
        role == KeyRole::Launcher ? build::kLauncherPubKeyHex : build::kGamePubKeyHex;
    if (hex.size() != 64) return {};
    std::string key;
    for (size_t i = 0; i < 64; i += 2) {
        int hi = HexVal(hex[i]), lo = HexVal(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        key.push_back(static_cast<char>(hi * 16 + lo));
    }
    return key;
}

bool FastParseManifest(std::string_view body, const std::string& channel, KeyRole role,
                       FastManifest& manifest, std::string& error) {
    size_t nl = body.find('\n');
    if (body.empty() || body.substr(0, 5) != "DKM1 " || nl == std::string_view::npos) {
        error = kCorrupt;
        return false;
    }
    std::string sig;
    if (!DecodeB64(body.substr(5, nl - 5), sig)) {
        error = kCorrupt;
        return false;
    }
    std::string_view signedBody = body.substr(nl + 1);
    if (sig.size() != 64 || !Ed25519Verify(sig, FastPublicKey(role), signedBody)) {
        error = kBadSig;
        return false;
    }
    try {
        return ParseBody(signedBody, channel, manifest, error);
    } catch (const std::exception&) {
        error = kCorrupt;  // type errors inside the document
        return false;
    }
}

bool FastFetchManifest(const std::string& base, const std::string& channel, KeyRole role,
                       FastManifest& manifest, std::string& error, bool* rejected) {
    if (rejected) *rejected = false;
    HttpResult r =
        HttpRequest("GET", base + "/channels/" + channel + "/manifest.dkm", "", "", 20000);
    if (r.status < 200 || r.status > 299) {
        error = r.status != 0 ? "раздача: HTTP " + std::to_string(r.status)
                              : "раздача недоступна: " + r.error;
        return false;
    }
    if (!FastParseManifest(r.body, channel, role, manifest, error)) {
        if (rejected) *rejected = true;
        Log("fast: %s/%s — %s", base.c_str(), channel.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool FastAcceptedVersion(const std::wstring& copyDir, const std::string& channel,
                         uint64_t& version) {
    std::string text;
    if (!ReadFileAll(JoinPath(copyDir, L"dklauncher.fastver"), text, kSmallFileCap)) return false;
    char name[64] = {};
    unsigned long long v = 0;
    int end = 0;
    if (std::sscanf(text.c_str(), "%63s%n", name, &end) != 1) return false;
    // A token cut at 63 characters belongs to a longer name: no match.
    char next = text.c_str()[end];
    if (next != ' ' && next != '\t' && next != '\n' && next != '\r') return false;
    if (std::sscanf(text.c_str() + end, " %llu", &v) != 1) return false;
    if (channel != name) return false;
    version = v;
    return true;
}

bool FastRecordVersion(const std::wstring& copyDir, const std::string& channel, uint64_t version) {
    std::string line = channel + " " + std::to_string(version) + "\n";
    return WriteFileAtomic(JoinPath(copyDir, L"dklauncher.fastver"), line);
}

}  // namespace dkl
