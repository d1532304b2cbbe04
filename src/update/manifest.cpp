/*
 * Fetches, verifies and parses a channel manifest. FastFetchManifest GETs the document with a size
 * cap. FastParseManifest checks the first line's Ed25519 signature against the role's built-in
 * public key and passes the signed rest to FastParseManifestBody, which turns exceptions into the
 * corrupt error. ParseBody streams the JSON through ManifestSax, then checks format, channel,
 * version and files in a fixed order. FastAcceptedVersion and FastRecordVersion read and write the
 * copy's one-line accepted-version file.
 */
#include "update/manifest.h"
#include "update/manifest_body.h"

#include <algorithm>
#include <atomic>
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
// Must match the HTTPS client's oversize error exactly, because FastFetchManifest compares the two
// strings.
const char kTooLarge[] = "слишком большой ответ";  // the HTTPS client's text

// Atomic so a test can change the cap while a fetch may be reading it.
std::atomic<size_t> g_manifestCap{kManifestBodyCap};

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding stops at the first '='; every byte before it must be in the
// alphabet (CR and spaces included).
bool DecodeB64(std::string_view in, std::string& out) {
    // Each character adds 6 bits, and a byte comes out whenever 8 are waiting. Example: "TWE="
    // gives 'M' after W and 'a' after E, then stops at '='. Any leftover bits of fewer than 8 are
    // dropped.
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        // NUL is refused here, because strchr would otherwise match the alphabet's terminator.
        const char* p = c ? std::strchr(kB64, c) : nullptr;
        if (!p) return false;
        // Higher bits shifted out of the 32-bit accumulator are lost, but only the lowest bits + 8
        // are ever read.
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

// One JSON scalar as the parser reports it.
struct Scalar {
    // Container stands for a container opening where a scalar was expected; it is never a valid
    // scalar.
    enum Kind { Null, Bool, Int, Uint, Float, Str, Container } kind = Null;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    // Points into the parser's string. ToJson moves from it, so a Str scalar can be turned into
    // JSON only once.
    std::string* s = nullptr;

    bool IsNumber() const { return kind == Int || kind == Uint || kind == Float; }
    uint64_t U64() const {
        if (kind == Uint) return u;
        if (kind == Int) return static_cast<uint64_t>(i);
        // Int is cast as it stands. Float is truncated when it lies between 0 and 2^64, otherwise
        // 0. Example: 3.9 gives 3, -2.0 gives 0.
        return d > 0 && d < 1.8446744073709552e19 ? static_cast<uint64_t>(d) : 0;
    }
    double Double() const {
        return kind == Uint ? static_cast<double>(u) : kind == Int ? static_cast<double>(i) : d;
    }
    Json ToJson() const {
        switch (kind) {
            case Bool:
                return b;
            case Int:
                return i;
            case Uint:
                return u;
            case Float:
                return d;
            case Str:
                return std::move(*s);
            default:
                return nullptr;
        }
    }
};

// Builds the manifest straight from the parser's events: a channel of
// hundreds of thousands of files would take several times the body's size
// as a document tree. What it gives is what the tree would: duplicate keys
// keep their last value, object-valued "files" go in key order, and the
// checks run in the same order whatever the members' order in the text.
class ManifestSax {
  public:
    // Missing means never seen, Bad means the wrong type, Good means the right type.
    enum class Presence { Missing, Bad, Good };

    // Root members as read.
    Presence format = Presence::Missing, channel = Presence::Missing, version = Presence::Missing;
    double formatValue = 0;
    std::string channelValue;
    uint64_t versionValue = 0;
    bool hasMeta = false;
    Json meta;
    enum class FilesKind { Missing, Bad, Array, Object } filesKind = FilesKind::Missing;
    bool filesBad = false;  // array form: an element was refused
    std::vector<FastFile> files;
    // Used only to reserve the array-form list once.
    size_t expected = 0;  // likely entry count, to size the list once
    struct Keyed {
        std::string key;
        FastFile file;
        // False when the entry was not an object or failed the member checks. It matters only if
        // this key is the last of its duplicates.
        bool ok;
    };
    std::vector<Keyed> keyed;  // object form, in text order

    // Each scalar event becomes a Scalar routed through Value. Returning false from any handler
    // makes sax_parse stop and fail.
    bool null() { return Value({Scalar::Null}); }
    bool boolean(bool v) {
        Scalar s{Scalar::Bool};
        s.b = v;
        return Value(s);
    }
    bool number_integer(int64_t v) {
        Scalar s{Scalar::Int};
        s.i = v;
        return Value(s);
    }
    bool number_unsigned(uint64_t v) {
        Scalar s{Scalar::Uint};
        s.u = v;
        return Value(s);
    }
    bool number_float(double v, const std::string&) {
        Scalar s{Scalar::Float};
        s.d = v;
        return Value(s);
    }
    bool string(std::string& v) {
        Scalar s{Scalar::Str};
        s.s = &v;
        return Value(s);
    }
    // Binary values are treated as null.
    bool binary(Json::binary_t&) { return Value({Scalar::Null}); }
    bool start_object(size_t) { return Open(true); }
    bool start_array(size_t) { return Open(false); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }
    // Root keys pick a root member, keys inside an object-form files become entry keys, and entry
    // member names are reduced to a letter. Any other member name gives 0 and is ignored.
    bool key(std::string& k) {
        if (stack_.empty()) return false;
        switch (stack_.back()) {
            case Ctx::Root:
                rootKey_ = k == "format"    ? RootKey::Format
                           : k == "channel" ? RootKey::Channel
                           : k == "version" ? RootKey::Version
                           : k == "meta"    ? RootKey::Meta
                           : k == "files"   ? RootKey::Files
                                            : RootKey::Other;
                break;
            case Ctx::Files:
                elemKey_ = std::move(k);
                break;
            case Ctx::Element:
                member_ = k == "p" ? 'p' : k == "h" ? 'h' : k == "s" ? 's' : k == "x" ? 'x' : 0;
                break;
            case Ctx::Meta:
                metaKey_ = std::move(k);
                break;
            case Ctx::Skip:
                break;
        }
        return true;
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
        // Makes sax_parse return false, which ParseBody reports as corrupt.
        return false;
    }

  private:
    enum class Ctx { Root, Files, Element, Meta, Skip };
    enum class RootKey { Format, Channel, Version, Meta, Files, Other };

    // A value (a container when it opens) at the current place.
    bool Value(const Scalar& v) {
        // A scalar document with no open object fails the parse.
        if (stack_.empty()) return false;  // the root must be an object
        switch (stack_.back()) {
            case Ctx::Root:
                RootValue(v);
                break;
            case Ctx::Files:
                // An element that is not an object.
                if (filesKind == FilesKind::Object)
                    keyed.push_back({std::move(elemKey_), {}, false});
                else
                    filesBad = true;
                break;
            case Ctx::Element:
                MemberValue(v);
                break;
            case Ctx::Meta:
                MetaAdd(v.ToJson());
                break;
            case Ctx::Skip:
                break;
        }
        return true;
    }

    // A repeated root key overwrites the earlier value, as a document tree would.
    void RootValue(const Scalar& v) {
        switch (rootKey_) {
            case RootKey::Format:
                format = v.IsNumber() ? Presence::Good : Presence::Bad;
                formatValue = v.IsNumber() ? v.Double() : 0;
                break;
            case RootKey::Channel:
                channel = v.kind == Scalar::Str ? Presence::Good : Presence::Bad;
                if (v.kind == Scalar::Str) channelValue = std::move(*v.s);
                break;
            case RootKey::Version:
                version = v.IsNumber() ? Presence::Good : Presence::Bad;
                versionValue = v.IsNumber() ? v.U64() : 0;
                break;
            case RootKey::Meta:
                hasMeta = true;
                meta = v.ToJson();  // a container is filled in as it comes
                break;
            case RootKey::Files:
                // Every "files" occurrence starts over, so the last one wins. Null counts as
                // Missing, a container keeps the kind Open set, and any other scalar is Bad.
                ResetFiles();
                filesKind = v.kind == Scalar::Null        ? FilesKind::Missing
                            : v.kind == Scalar::Container ? filesKind
                                                          : FilesKind::Bad;
                break;
            case RootKey::Other:
                break;
        }
    }

    // Strings are copied, not moved: the parser's buffer has grown by
    // doubling, and half a million entries would keep that slack.
    void MemberValue(const Scalar& v) {
        // A wrong type, a container included, marks the member bad. A member that is never given
        // keeps its default value and stays valid.
        bool str = v.kind == Scalar::Str, num = v.IsNumber();
        switch (member_) {
            case 'p':
                pOk_ = str;
                if (str) cur_.path.assign(*v.s);
                break;
            case 'h':
                hOk_ = str;
                if (str) cur_.hash.assign(*v.s);
                break;
            case 's':
                sOk_ = num;
                if (num) cur_.size = v.U64();
                break;
            case 'x':
                xOk_ = num;
                if (num) cur_.packedSize = v.U64();
                break;
        }
    }

    // In an object the key is assigned, so a repeated key keeps its last value; in an array the
    // value is appended. last_ lets Open descend into a new container.
    void MetaAdd(Json v) {
        Json* top = metaStack_.back();
        if (top->is_object()) {
            (*top)[metaKey_] = std::move(v);
            last_ = &(*top)[metaKey_];
        } else {
            top->push_back(std::move(v));
            last_ = &top->back();
        }
    }

    bool Open(bool object) {
        // Nesting deeper than kMaxDepth fails the whole parse.
        if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return false;
        if (stack_.empty()) {
            // A root array is refused.
            if (!object) return false;
            stack_.push_back(Ctx::Root);
            return true;
        }
        Scalar container{Scalar::Container};
        Ctx next = Ctx::Skip;
        switch (stack_.back()) {
            case Ctx::Root:
                if (rootKey_ == RootKey::Meta) {
                    hasMeta = true;
                    meta = object ? Json::object() : Json::array();
                    metaStack_.assign(1, &meta);
                    next = Ctx::Meta;
                } else if (rootKey_ == RootKey::Files) {
                    filesKind = object ? FilesKind::Object : FilesKind::Array;
                    RootValue(container);
                    // Only the array form fills files directly, so only it is reserved.
                    if (!object) files.reserve(expected);
                    next = Ctx::Files;
                } else {
                    // The member becomes Bad, and the container's contents go to Skip.
                    RootValue(container);  // a container where a scalar belongs
                }
                break;
            case Ctx::Files:
                if (object) {
                    cur_ = FastFile{};
                    pOk_ = hOk_ = sOk_ = xOk_ = true;
                    next = Ctx::Element;
                } else {
                    // An array where an entry belongs is a non-object element.
                    Value(container);
                }
                break;
            case Ctx::Element:
                // A container as a member value marks that member bad, and its contents are
                // skipped.
                MemberValue(container);
                break;
            case Ctx::Meta:
                MetaAdd(object ? Json::object() : Json::array());
                metaStack_.push_back(last_);
                next = Ctx::Meta;
                break;
            case Ctx::Skip:
                break;
        }
        stack_.push_back(next);
        return true;
    }

    bool Close() {
        // The parser balances opens and closes, so the stack is not empty here.
        Ctx done = stack_.back();
        stack_.pop_back();
        if (done == Ctx::Meta) {
            metaStack_.pop_back();
        } else if (done == Ctx::Element) {
            // An entry needs each typed member valid and a hash of exactly 64 characters. A
            // missing "h" leaves the hash empty and fails the entry.
            bool ok = pOk_ && hOk_ && sOk_ && xOk_ && cur_.hash.size() == 64;
            if (filesKind == FilesKind::Object)
                keyed.push_back({std::move(elemKey_), std::move(cur_), ok});
            else if (!ok)
                filesBad = true;
            else if (!filesBad)
                files.push_back(std::move(cur_));
        }
        return true;
    }

    void ResetFiles() {
        filesBad = false;
        files.clear();
        keyed.clear();
    }

    std::vector<Ctx> stack_;
    RootKey rootKey_ = RootKey::Other;
    std::string elemKey_, metaKey_;
    char member_ = 0;
    FastFile cur_;
    bool pOk_ = true, hOk_ = true, sOk_ = true, xOk_ = true;
    std::vector<Json*> metaStack_;
    Json* last_ = nullptr;
};

bool ParseBody(std::string_view body, const std::string& channel, FastManifest& m,
               std::string& error) {
    ManifestSax sax;
    // Every entry is an object of at least 73 bytes ({"h":"<64 hex>"}): the
    // count of '{' bounded by that is enough room without doubling.
    sax.expected = std::min<size_t>(std::count(body.begin(), body.end(), '{'), body.size() / 73);
    if (!Json::sax_parse(body.begin(), body.end(), &sax)) {
        error = kCorrupt;  // not JSON, not an object, or nested too deep
        return false;
    }
    using P = ManifestSax::Presence;
    // Order of checks: a badly typed format is corrupt, while a missing format or any value other
    // than 1 counts as another channel. Channel then follows the same pattern.
    if (sax.format == P::Bad) {
        error = kCorrupt;
        return false;
    }
    if (sax.format == P::Missing || sax.formatValue != 1.0) {
        error = kOtherChannel;
        return false;
    }
    if (sax.channel == P::Bad) {
        error = kCorrupt;
        return false;
    }
    if (sax.channelValue != channel) {
        error = kOtherChannel;
        return false;
    }
    // A missing version is accepted and leaves version 0; only a wrong type is refused.
    if (sax.version == P::Bad) {
        error = kCorrupt;
        return false;
    }
    m = FastManifest{};
    m.channel = channel;
    m.version = sax.versionValue;
    // Meta is re-serialised compactly, and invalid UTF-8 is replaced instead of throwing.
    if (sax.hasMeta) m.meta = sax.meta.dump(-1, ' ', false, Json::error_handler_t::replace);

    using K = ManifestSax::FilesKind;
    // A missing files member passes and leaves the list empty.
    if (sax.filesKind == K::Bad || sax.filesBad) {
        error = kCorrupt;
        return false;
    }
    if (sax.filesKind == K::Array) {
        m.files = std::move(sax.files);
    } else if (sax.filesKind == K::Object) {
        // Byte-wise key order; of a repeated key the last one counts.
        auto& kv = sax.keyed;
        // The stable sort keeps text order among equal keys, so the last of each run is the last
        // occurrence. Example: keys b, a, b sort to a, b, b, and only the second b is kept, even
        // if the first was bad.
        std::stable_sort(kv.begin(), kv.end(),
                         [](const auto& a, const auto& b) { return a.key < b.key; });
        m.files.reserve(kv.size());
        for (size_t i = 0; i < kv.size(); ++i) {
            if (i + 1 < kv.size() && kv[i + 1].key == kv[i].key) continue;
            if (!kv[i].ok) {
                m.files.clear();
                error = kCorrupt;
                return false;
            }
            m.files.push_back(std::move(kv[i].file));
        }
    }
    return true;
}

}  // namespace

std::string FastPublicKey(KeyRole role) {
    std::string_view hex =
        role == KeyRole::Launcher ? build::kLauncherPubKeyHex : build::kGamePubKeyHex;
    // The key must be exactly 64 hex characters, giving 32 bytes. Any other length or a bad digit
    // returns an empty key.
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
    // The first line must be "DKM1 " followed by the base64 signature and a newline.
    if (body.empty() || body.substr(0, 5) != "DKM1 " || nl == std::string_view::npos) {
        error = kCorrupt;
        return false;
    }
    std::string sig;
    if (!DecodeB64(body.substr(5, nl - 5), sig)) {
        error = kCorrupt;
        return false;
    }
    // The signature covers every byte after the first newline, and only those bytes are parsed.
    std::string_view signedBody = body.substr(nl + 1);
    if (sig.size() != 64 || !Ed25519Verify(sig, FastPublicKey(role), signedBody)) {
        error = kBadSig;
        return false;
    }
    return FastParseManifestBody(signedBody, channel, manifest, error);
}

bool FastParseManifestBody(std::string_view body, const std::string& channel,
                           FastManifest& manifest, std::string& error) {
    try {
        return ParseBody(body, channel, manifest, error);
    } catch (const std::exception&) {
        error = kCorrupt;  // type errors inside the document
        return false;
    }
}

bool FastFetchManifest(const std::string& base, const std::string& channel, KeyRole role,
                       FastManifest& manifest, std::string& error, bool* rejected) {
    if (rejected) *rejected = false;
    // The document lives at base/channels/<channel>/manifest.dkm, and the current cap bounds the
    // body size.
    HttpResult r = HttpRequest("GET", base + "/channels/" + channel + "/manifest.dkm", "", "",
                               20000, g_manifestCap.load());
    // A failed request or a non-2xx status leaves rejected false. The exception is an over-cap
    // body, which the service did send and which counts as rejected.
    if (r.status < 200 || r.status > 299) {
        error = r.status != 0 ? "раздача: HTTP " + std::to_string(r.status)
                              : "раздача недоступна: " + r.error;
        // The service did answer: a document over the cap is refused, not a
        // reason to take the service for unreachable.
        if (r.status == 0 && r.error == kTooLarge) {
            if (rejected) *rejected = true;
            Log("fast: %s/%s — %s", base.c_str(), channel.c_str(), EscapeForLog(error).c_str());
        }
        return false;
    }
    // A bad signature or body also sets rejected: the service answered, but its document was
    // refused.
    if (!FastParseManifest(r.body, channel, role, manifest, error)) {
        if (rejected) *rejected = true;
        Log("fast: %s/%s — %s", base.c_str(), channel.c_str(), EscapeForLog(error).c_str());
        return false;
    }
    return true;
}

void FastSetManifestCapForTest(size_t cap) {
    // Passing zero restores the default cap.
    g_manifestCap = cap ? cap : kManifestBodyCap;
}

bool FastAcceptedVersion(const std::wstring& copyDir, const std::string& channel,
                         uint64_t& version) {
    std::string text;
    // The file holds one line, "channel version". Example: "stable 42" gives name stable, end 6,
    // next ' ', and version 42.
    if (!ReadFileAll(JoinPath(copyDir, L"dklauncher.fastver"), text, kSmallFileCap)) return false;
    char name[64] = {};
    unsigned long long v = 0;
    int end = 0;
    if (std::sscanf(text.c_str(), "%63s%n", name, &end) != 1) return false;
    // A token cut at 63 characters belongs to a longer name: no match.
    char next = text.c_str()[end];
    // Besides a cut token, this also refuses a name at the very end of the text, where the next
    // character is the terminator and no version follows.
    if (next != ' ' && next != '\t' && next != '\n' && next != '\r') return false;
    if (std::sscanf(text.c_str() + end, " %llu", &v) != 1) return false;
    if (channel != name) return false;
    version = v;
    return true;
}

bool FastRecordVersion(const std::wstring& copyDir, const std::string& channel, uint64_t version) {
    std::string line = channel + " " + std::to_string(version) + "\n";
    // Written atomically, in the same layout FastAcceptedVersion reads back.
    return WriteFileAtomic(JoinPath(copyDir, L"dklauncher.fastver"), line);
}

}  // namespace dkl
