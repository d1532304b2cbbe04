/*
 * Checks that FastParseManifest accepts a manifest only when its "DKM1 <base64 signature>\n<JSON>"
 * envelope, signature, format, channel and field types are all right, and that it reports one of
 * three fixed error texts otherwise. Further cases cover nesting depth, the array, null and object
 * forms of "files", how meta is copied back, and the per-channel accepted-version record. Every
 * manifest is built by SignedManifest with the "game" or "launcher" key and parsed against the
 * "vornik" or "launcher" channel.
 */
#include <gtest/gtest.h>

#include "support/sync_fixture.h"
#include "support/test_support.h"
#include "update/manifest.h"
#include "util/files.h"

namespace dkl {
namespace {

using test::SignedManifest;

// Expected error for a malformed envelope, bad base64, unparsable JSON or a field of the wrong
// type.
const char kCorrupt[] = "манифест повреждён";
// Expected error when the envelope decodes but the signature does not verify the body with the
// role's key.
const char kBadSig[] = "подпись обновления не сходится — обновление отклонено";
// Expected error when format is not 1 or the channel is missing or names another channel, as
// opposed to being of the wrong type.
const char kOther[] = "манифест другого канала";

// 64 hex characters is the only hash length the cases accept; kHash.substr(1) with 63 characters
// is refused as corrupt.
const std::string kHash(64, 'a');

// Builds a format-1 "vornik" body at version 5 and puts `extra` just before "files", so callers
// can add members such as meta. Doc("[]") gives
// {"format":1,"channel":"vornik","version":5,"files":[]}.
std::string Doc(const std::string& files, const std::string& extra = "") {
    return R"({"format":1,"channel":"vornik","version":5)" + extra + R"(,"files":)" + files + "}";
}

TEST(Manifest, DocumentRules) {
    std::string good = Doc(R"([{"p":"Client.exe","h":")" + kHash + R"(","s":3}])");
    std::string signedGood = SignedManifest("game", good);
    // SignedManifest yields "DKM1 " + signature + "\n" + body, so the signature text runs from
    // offset 5 up to the first LF.
    std::string sigB64 = signedGood.substr(5, signedGood.find('\n') - 5);
    ASSERT_EQ(sigB64.substr(sigB64.size() - 2), "==");  // 64 bytes always pad
    // Drops the two '=' signs, so the same 64 bytes are carried in 86 characters instead of 88.
    std::string unpadded = sigB64.substr(0, sigB64.size() - 2);

    // The cases show that unpadded base64 is accepted after a bare LF but refused after CRLF. An
    // 80-character signature still decodes and fails only the check, and any change to the signed
    // bytes, a trailing "\n" included, breaks the signature. A wrong value type is corrupt, while
    // a wrong or missing format or channel counts as another channel.
    struct Case {
        const char* name;
        std::string body;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"valid", signedGood, nullptr},
        {"empty body", "", kCorrupt},
        {"no DKM1 prefix", "DKM2 " + signedGood.substr(5), kCorrupt},
        {"no LF", "DKM1 " + sigB64, kCorrupt},
        {"bad base64 character",
         "DKM1 " + sigB64.substr(0, 10) + "!" + sigB64.substr(11) + "\n" + good, kCorrupt},
        {"signature over zero bytes", SignedManifest("game", ""), kCorrupt},
        {"CRLF header, padded", "DKM1 " + sigB64 + "\r\n" + good, nullptr},
        {"CRLF header, unpadded", "DKM1 " + unpadded + "\r\n" + good, kCorrupt},
        {"unpadded LF header", "DKM1 " + unpadded + "\n" + good, nullptr},
        {"short signature", "DKM1 " + sigB64.substr(0, 80) + "\n" + good, kBadSig},
        {"trailing newline added", signedGood + "\n", kBadSig},
        {"one byte changed",
         "DKM1 " + sigB64 + "\n" + Doc(R"([{"p":"Client.exf","h":")" + kHash + R"(","s":3}])"),
         kBadSig},
        {"launcher key", SignedManifest("launcher", good), kBadSig},
        {"root not an object", SignedManifest("game", "[1,2]"), kCorrupt},
        {"JSON does not parse", SignedManifest("game", "{\"format\":1,"), kCorrupt},
        {"format 2", SignedManifest("game", R"({"format":2,"channel":"vornik"})"), kOther},
        {"format missing", SignedManifest("game", R"({"channel":"vornik"})"), kOther},
        {"format as string", SignedManifest("game", R"({"format":"1","channel":"vornik"})"),
         kCorrupt},
        {"other channel", SignedManifest("game", R"({"format":1,"channel":"zerkal"})"), kOther},
        {"channel missing", SignedManifest("game", R"({"format":1})"), kOther},
        {"channel not a string", SignedManifest("game", R"({"format":1,"channel":7})"), kCorrupt},
        {"version not a number",
         SignedManifest("game", R"({"format":1,"channel":"vornik","version":"5"})"), kCorrupt},
        {"files a number", SignedManifest("game", Doc("5")), kCorrupt},
        {"files element not an object", SignedManifest("game", Doc("[1]")), kCorrupt},
        {"p not a string", SignedManifest("game", Doc(R"([{"p":1,"h":")" + kHash + R"("}])")),
         kCorrupt},
        {"s not a number",
         SignedManifest("game", Doc(R"([{"p":"a","h":")" + kHash + R"(","s":"3"}])")), kCorrupt},
        {"hash 63 characters",
         SignedManifest("game", Doc(R"([{"p":"a","h":")" + kHash.substr(1) + R"("}])")), kCorrupt},
        {"hash missing", SignedManifest("game", Doc(R"([{"p":"a"}])")), kCorrupt},
    };
    for (const auto& c : cases) {
        FastManifest m;
        // The sentinel shows whether the parser wrote to `error`; a successful parse must leave it
        // as it was.
        std::string error = "untouched";
        bool ok = FastParseManifest(c.body, "vornik", KeyRole::Game, m, error);
        if (c.error) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
        } else {
            EXPECT_TRUE(ok) << c.name << ": " << error;
            EXPECT_EQ(error, "untouched") << c.name;
            // Every accepted case carries the same signed body with version 5, so the version is
            // checked for all of them.
            EXPECT_EQ(m.version, 5u) << c.name;
        }
    }
}

// The same body signed with the game key is refused for the Launcher role, which shows that each
// role checks against its own key.
TEST(Manifest, LauncherRoleUsesItsOwnKey) {
    std::string body =
        R"({"format":1,"channel":"launcher","version":9,"meta":{"build":"1.2","версия":"β"}})";
    FastManifest m;
    std::string error;
    EXPECT_FALSE(
        FastParseManifest(SignedManifest("game", body), "launcher", KeyRole::Launcher, m, error));
    EXPECT_EQ(error, kBadSig);
    ASSERT_TRUE(FastParseManifest(SignedManifest("launcher", body), "launcher", KeyRole::Launcher,
                                  m, error));
    EXPECT_EQ(m.channel, "launcher");
    EXPECT_EQ(m.version, 9u);
    // Compact, members in key order, non-ASCII kept as UTF-8.
    EXPECT_EQ(m.meta, R"({"build":"1.2","версия":"β"})");
    // No "files" member parses as an empty list, not as an error.
    EXPECT_TRUE(m.files.empty());
}

// Deeply nested meta must end in the corrupt error rather than exhaust the stack.
TEST(Manifest, DeepNestingIsRefusedNotACrash) {
    // Alternates objects and arrays from the outside in. For depth 2 open is {"a":[ and close is
    // "}]", which is reversed to "]}", giving {"a":[1]}.
    auto nested = [](size_t depth, const std::string& in) {
        std::string open, close;
        for (size_t i = 0; i < depth; ++i) {
            open += i % 2 ? "[" : R"({"a":)";
            close += i % 2 ? ']' : '}';
        }
        return open + in + std::string(close.rbegin(), close.rend());
    };
    struct Case {
        const char* name;
        std::string meta;
        bool ok;
    } cases[] = {
        {"a million deep", nested(1000000, "1"), false},
        {"just past the bound", nested(64, "1"), false},
        {"deep but allowed", nested(62, "1"), true},
        // Brackets inside strings are text, not nesting.
        {"brackets in a string", R"({"t":")" + std::string(5000, '[') + R"(\"{"})", true},
    };
    for (const auto& c : cases) {
        FastManifest m;
        std::string error;
        // Meta sits one level inside the root object. So 62 levels of meta plus the root parse, 64
        // plus the root do not, and the million-deep case must fail quickly.
        std::string body = Doc("[]", R"(,"meta":)" + c.meta);
        bool ok =
            FastParseManifest(SignedManifest("game", body), "vornik", KeyRole::Game, m, error);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok) {
            // On success meta comes back as the exact text given, which these inputs already are
            // in compact, key-ordered form.
            EXPECT_EQ(m.meta, c.meta) << c.name;
        } else {
            EXPECT_EQ(error, kCorrupt) << c.name;
        }
    }
}

TEST(Manifest, FilesForms) {
    // Upper-case hex is accepted and kept as written.
    std::string upper(64, 'F');
    struct Case {
        // "files" may be null, an array, or an object whose member values are entries. Unknown
        // members such as "extra" are ignored.
        std::string files;
        std::vector<std::string> paths;
    } cases[] = {
        {"null", {}},
        {"[]", {}},
        {R"([{"p":"b","h":")" + upper + R"(","s":1,"x":2,"extra":true},{"p":"a","h":")" + kHash +
             R"("}])",
         {"b", "a"}},
        // Object members are taken in byte-wise key order, whatever the text order.
        {R"({"z":{"p":"one","h":")" + kHash + R"("},"B":{"p":"two","h":")" + kHash +
             R"("},"a":{"p":"three","h":")" + kHash + R"("}})",
         {"two", "three", "one"}},
    };
    for (const auto& c : cases) {
        FastManifest m;
        std::string error;
        ASSERT_TRUE(FastParseManifest(SignedManifest("game", Doc(c.files)), "vornik", KeyRole::Game,
                                      m, error))
            << c.files << ": " << error;
        std::vector<std::string> got;
        for (const auto& f : m.files) got.push_back(f.path);
        EXPECT_EQ(got, c.paths) << c.files;
    }
    // A body with only format and channel is valid: version defaults to 0, and files and meta are
    // empty.
    FastManifest m;
    std::string error;
    ASSERT_TRUE(FastParseManifest(SignedManifest("game", R"({"format":1,"channel":"vornik"})"),
                                  "vornik", KeyRole::Game, m, error));
    EXPECT_EQ(m.version, 0u);
    EXPECT_TRUE(m.files.empty());
    EXPECT_TRUE(m.meta.empty());

    // "s" takes the full unsigned 64-bit range without overflow, and "x" is read into packedSize.
    ASSERT_TRUE(FastParseManifest(
        SignedManifest("game",
                       Doc(R"([{"p":"b","h":")" + upper + R"(","s":18446744073709551615,"x":2}])")),
        "vornik", KeyRole::Game, m, error));
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].hash, upper);
    EXPECT_EQ(m.files[0].size, 18446744073709551615ull);
    EXPECT_EQ(m.files[0].packedSize, 2u);
}

// FastRecordVersion writes one "channel version\n" line to dklauncher.fastver, and
// FastAcceptedVersion reads it back only for the channel that matches.
TEST(Manifest, AcceptedVersionRecord) {
    test::TempDir dir;
    std::wstring rec = dir / L"dklauncher.fastver";
    uint64_t v = 0;
    // Without the file there is no accepted version, and the call returns false.
    EXPECT_FALSE(FastAcceptedVersion(dir.path(), "vornik", v));  // no record

    ASSERT_TRUE(FastRecordVersion(dir.path(), "vornik", 42));
    EXPECT_EQ(test::ReadFile(rec), "vornik 42\n");
    ASSERT_TRUE(FastAcceptedVersion(dir.path(), "vornik", v));
    EXPECT_EQ(v, 42u);

    // A channel name of 64 bytes is too long to match even itself, while a 63-byte prefix of it
    // does not match either.
    std::string long64(64, 'c');
    struct Case {
        std::string text, channel;
        bool found;
        uint64_t version;
    } cases[] = {
        {"vornik 7\n", "vornik", true, 7},
        {"vornik 7\n", "zerkal", false, 0},  // another channel does not constrain
        {"vornik\n", "vornik", false, 0},    // malformed
        {"vornik x\n", "vornik", false, 0},
        {"Vornik 7\n", "vornik", false, 0},   // byte for byte
        {long64 + " 7\n", long64, false, 0},  // token over 63 characters never matches
        {long64 + " 7\n", long64.substr(0, 63), false, 0},
        {"vornik 18446744073709551615", "vornik", true, 18446744073709551615ull},
    };
    for (const auto& c : cases) {
        // Each case overwrites the record, so the cases do not depend on one another.
        test::WriteFile(rec, c.text);
        uint64_t got = 0;
        EXPECT_EQ(FastAcceptedVersion(dir.path(), c.channel, got), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ(got, c.version) << c.text;
        }
    }
}

}  // namespace
}  // namespace dkl
