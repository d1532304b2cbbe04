// Channel sync over the platform's own HTTPS stack (libcurl here, WinHTTP
// on Windows): a blob whose connection breaks half-way is taken up again
// from the bytes kept, not fetched anew as a damaged one.
#include <lzma.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "net/crypto.h"
#include "support/fake_https.h"
#include "support/http_fixture.h"
#include "support/test_support.h"
#include "update/channel_sync.h"
#include "util/files.h"

namespace dkl {
namespace {

using nlohmann::json;

// Bytes that do not compress, so the .xz blob is as large as the file.
std::string Noise(size_t n, uint32_t seed) {
    // Each byte is the low eight bits of a 32-bit xorshift state, so a seed always yields the same
    // bytes; a seed of 0 would stay 0 and give only zero bytes.
    std::string out(n, '\0');
    uint32_t x = seed;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

std::string Xz(const std::string& data) {
    // lzma_stream_buffer_bound is the worst-case output size, so the single encode call cannot run
    // short of room; pos receives the bytes written and the string is cut to it.
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t pos = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr,
                                      reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                      reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

// Three input bytes become four characters, with '=' padding a short last group; for "M" (77), v
// is 77<<16, giving indexes 19 and 16 and the output "TQ==".
std::string Base64(const std::string& raw) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((raw.size() + 2) / 3 * 4);
    for (size_t i = 0; i < raw.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(raw[i]) << 16;
        if (i + 1 < raw.size()) v |= static_cast<uint8_t>(raw[i + 1]) << 8;
        if (i + 2 < raw.size()) v |= static_cast<uint8_t>(raw[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < raw.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < raw.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

class SyncCut : public test::HttpFixture {};

TEST_F(SyncCut, BrokenBlobResumesFromTheKeptBytes) {
    test::FakeHttps fake(test::NoPlugins());
    ASSERT_TRUE(fake.ok());
    const std::string data = Noise(700000, 7);
    for (bool packed : {true, false}) {
        SCOPED_TRACE(packed ? "xz blob" : "plain blob");
        const std::string blob = packed ? Xz(data) : data;
        // The hash and size describe the unpacked data; the last field carries the blob's size for
        // the .xz case and 0 for a plain blob.
        FastFile f{"Game/big.bin", Sha256Hex(data), data.size(), packed ? blob.size() : 0};
        FastManifest m;
        m.channel = "cut";
        m.version = 1;
        m.files = {f};
        // The first answer breaks off half-way; the next one honours a range.
        const uint64_t cut = blob.size() / 2;
        json whole = {{"body_b64", Base64(blob)}, {"range", true}};
        json broken = whole;
        // drop_after makes the first answer end after cut bytes of the body.
        broken["drop_after"] = cut;
        fake.Reset();
        // The blob is served at /blobs/<first two hex digits>/<hash>, plus .xz when packed; the
        // fake hands out the listed answers in order.
        fake.Route(
            {{"path", "/blobs/" + f.hash.substr(0, 2) + "/" + f.hash + (packed ? ".xz" : "")},
             {"responses", json::array({broken, whole})}});

        test::TempDir copy;
        std::atomic<bool> cancel{false};
        std::string error;
        ASSERT_TRUE(FastSync(
            copy.path(), fake.base(), m, {}, [](const UpProgress&) {}, cancel, error))
            << error;
        EXPECT_TRUE(test::ReadFile(copy / L"Game/big.bin") == data);
        json log = fake.Requests();
        // Exactly two requests are expected: the broken one without Range, then one resuming at
        // the cut.
        ASSERT_EQ(log.size(), 2u) << log.dump();
        EXPECT_EQ(test::LoggedHeader(log[0], "Range"), "");
        EXPECT_EQ(test::LoggedHeader(log[1], "Range"), "bytes=" + std::to_string(cut) + "-");
        // No damage message means the kept half was used as it was, not thrown away and fetched
        // again.
        EXPECT_EQ(LogText().find("повреждён при загрузке"), std::string::npos) << LogText();
        // After success, the staging folder with its partial blobs is gone.
        EXPECT_FALSE(PathExists(copy / L".dkupd"));
    }
}

}  // namespace
}  // namespace dkl
