/*
 * Checks the picture code against hand-built bytes. EncodeShotBmp must turn a 32-bit pixel buffer,
 * handed over in either row order, into one exact 24-bit BMP file. DecodeDib and DecodeBmpFile
 * must turn 24- and 32-bit DIBs into top-down BGRA images, keying a near-magenta colour to
 * transparent in 24-bit pictures whose bottom-left pixel carries it. Small helpers read fields
 * back out of the bytes and build bottom-up DIBs from rows given top first. The last tests decode
 * the embedded background, icon and fonts and check how the UI scale is clamped.
 */
#include "gfx/bitmap.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gfx/gfx.h"
#include "gfx/resources.h"

namespace dkl {
namespace {

// Copies four bytes out through memcpy, so an unaligned offset works; the value comes out in host
// byte order, and at + 4 must lie within s.
uint32_t U32(const std::string& s, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
uint16_t U16(const std::string& s, size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}
uint8_t B(const std::string& s, size_t at) { return uint8_t(s[at]); }

// A 24-bit bottom-up DIB (no file header) from rows given top to bottom as
// R, G, B triples.
std::string Dib24(int w, const std::vector<std::vector<uint8_t>>& rowsTopDown) {
    const int h = int(rowsTopDown.size());
    // Rows round up to a multiple of four bytes: w = 2 gives 6 bytes, and (6 + 3) & ~3 = 8.
    const size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);
    // Only the 40-byte info header; fields left zero include compression, which means plain RGB.
    std::string d(40, '\0');
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(d.data() + at, &v, 4); };
    put32(0, 40);
    put32(4, uint32_t(w));
    // A positive height marks the rows as stored bottom-up.
    put32(8, uint32_t(h));
    // Planes sit at offset 12 and bit count at 14; bytes 13 and 15 stay zero, so these 16-bit
    // fields read 1 and 24.
    d[12] = 1;
    d[14] = 24;
    // The last given row is written first, because a bottom-up DIB starts with the bottom row.
    for (int y = h - 1; y >= 0; --y) {
        std::string row(stride, '\0');
        for (int x = 0; x < w; ++x) {
            // The stored pixel is B, G, R, so red and blue swap places.
            row[size_t(x) * 3 + 0] = char(rowsTopDown[size_t(y)][size_t(x) * 3 + 2]);
            row[size_t(x) * 3 + 1] = char(rowsTopDown[size_t(y)][size_t(x) * 3 + 1]);
            row[size_t(x) * 3 + 2] = char(rowsTopDown[size_t(y)][size_t(x) * 3 + 0]);
        }
        d += row;
    }
    return d;
}

TEST(ShotBmp, HeaderRowsBottomUpAndPadding) {
    // 3 x 2 pixels, B G R X; a row of 3 pixels is 9 bytes padded to 12.
    const uint8_t top[] = {1, 2, 3, 99, 4, 5, 6, 99, 7, 8, 9, 99};
    const uint8_t bottom[] = {11, 12, 13, 99, 14, 15, 16, 99, 17, 18, 19, 99};
    // The same two rows in both orders, so the two encodings below can be compared byte for byte.
    uint8_t topDown[24], bottomUp[24];
    std::memcpy(topDown, top, 12);
    std::memcpy(topDown + 12, bottom, 12);
    std::memcpy(bottomUp, bottom, 12);
    std::memcpy(bottomUp + 12, top, 12);

    std::string bmp;
    // The true flag says the buffer starts with the bottom row; a pitch of 12 is exactly 3 pixels
    // of 4 bytes, and each fourth source byte is dropped.
    ASSERT_TRUE(EncodeShotBmp(3, 2, 32, bottomUp, 12, true, bmp));
    // 14-byte file header plus 40-byte info header is 54; each row is 9 bytes padded to 12, so the
    // file is 54 + 24 = 78 bytes.
    ASSERT_EQ(bmp.size(), 54u + 12 * 2);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(U32(bmp, 2), 78u);   // file size
    EXPECT_EQ(U32(bmp, 6), 0u);    // reserved
    EXPECT_EQ(U32(bmp, 10), 54u);  // pixel data offset
    EXPECT_EQ(U32(bmp, 14), 40u);  // info header size
    EXPECT_EQ(U32(bmp, 18), 3u);
    EXPECT_EQ(int32_t(U32(bmp, 22)), 2);  // positive height: bottom-up
    EXPECT_EQ(U16(bmp, 26), 1);
    EXPECT_EQ(U16(bmp, 28), 24);
    // Compression, image size, resolutions and the two colour counts are all zero.
    for (size_t at = 30; at < 54; at += 4) EXPECT_EQ(U32(bmp, at), 0u) << at;
    // First stored row is the bottom one, as B G R, then three zero bytes.
    const uint8_t want[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0,
                            1,  2,  3,  4,  5,  6,  7,  8,  9,  0, 0, 0};
    for (size_t i = 0; i < sizeof(want); ++i) EXPECT_EQ(B(bmp, 54 + i), want[i]) << i;

    // The same picture handed over top row first gives the same file.
    std::string again;
    // The false flag makes the encoder flip the rows itself.
    ASSERT_TRUE(EncodeShotBmp(3, 2, 32, topDown, 12, false, again));
    EXPECT_EQ(again, bmp);
}

// Refused: depths other than 32, a zero width, a pitch under w * 4 (2 pixels need 8), and a null
// buffer.
TEST(ShotBmp, OnlyThirtyTwoBitSourcesAndSaneSizes) {
    const uint8_t px[16] = {};
    std::string out;
    EXPECT_FALSE(EncodeShotBmp(2, 2, 16, px, 8, true, out));
    EXPECT_FALSE(EncodeShotBmp(2, 2, 24, px, 8, true, out));
    EXPECT_FALSE(EncodeShotBmp(0, 2, 32, px, 8, true, out));
    EXPECT_FALSE(EncodeShotBmp(2, 2, 32, px, 4, true, out));  // pitch shorter than a row
    EXPECT_FALSE(EncodeShotBmp(2, 2, 32, nullptr, 8, true, out));
}

TEST(Dib, UprightRowsAndOpaqueAlpha) {
    // Bottom-left is not a key colour: nothing becomes transparent.
    BgraImage img;
    // Rows are given top first as R, G, B and come back top first as B, G, R with alpha 255.
    ASSERT_TRUE(DecodeDib(Dib24(2, {{10, 20, 30, 40, 50, 60}, {70, 80, 90, 100, 110, 120}}), img));
    ASSERT_EQ(img.w, 2);
    ASSERT_EQ(img.h, 2);
    const std::vector<uint8_t> want = {30, 20, 10, 255, 60, 50, 40, 255,
                                       90, 80, 70, 255, 120, 110, 100, 255};
    EXPECT_EQ(img.px, want);
}

TEST(Dib, MagentaBottomLeftIsKeyedOutWithinTolerance) {
    struct Case {
        uint8_t r, g, b;
        bool transparent;
    };
    // Key (R 255, G 0, B 220); tolerance 24 per channel.
    const Case cases[] = {
        {255, 0, 220, true},  {231, 24, 244, true},  {255, 24, 196, true},
        {230, 0, 220, false}, {255, 25, 220, false}, {255, 0, 195, false},
        {0, 0, 0, false},
    };
    for (const Case& c : cases) {
        BgraImage img;
        // The bottom-left pixel is always the exact key, so keying is on; the case colour sits at
        // top-left.
        ASSERT_TRUE(DecodeDib(Dib24(2, {{c.r, c.g, c.b, 1, 2, 3}, {255, 0, 220, 9, 9, 9}}), img));
        const uint8_t* p = img.px.data();  // top-left: the case's colour
        if (c.transparent) {
            // A keyed pixel is cleared entirely, colour and alpha alike.
            EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0) << int(c.r) << "," << int(c.g) << ","
                                                    << int(c.b);
        } else {
            EXPECT_EQ(p[3], 255);
            EXPECT_EQ(p[2], c.r);
        }
        // Output is top-down, so bytes 8 to 15 hold the bottom row: the key pixel at 8, the 9, 9,
        // 9 grey at 12.
        EXPECT_EQ(img.px[8 + 3], 0);    // the key pixel itself
        EXPECT_EQ(img.px[12 + 3], 255); // grey stays
    }
}

TEST(Dib, KeyNeedsAMagentaCorner) {
    // Green 41 is no longer a key: the same colour elsewhere stays opaque.
    BgraImage img;
    // The bottom-left pixel lies outside the tolerance, so neither pixel is keyed.
    ASSERT_TRUE(DecodeDib(Dib24(1, {{255, 41, 220}, {255, 41, 220}}), img));
    EXPECT_EQ(img.px[3], 255);
    EXPECT_EQ(img.px[7], 255);
}

TEST(Dib, ThirtyTwoBitKeepsAlphaAndIsNeverKeyed) {
    std::string d(40, '\0');
    const uint32_t hdr = 40, w = 1;
    const int32_t h = -2;  // top-down
    std::memcpy(d.data(), &hdr, 4);
    std::memcpy(d.data() + 4, &w, 4);
    std::memcpy(d.data() + 8, &h, 4);
    d[12] = 1;
    d[14] = 32;
    d += std::string("\xDC\x00\xFF\x80", 4);  // magenta, alpha 128, top row
    d += std::string("\x01\x02\x03\x04", 4);
    BgraImage img;
    ASSERT_TRUE(DecodeDib(d, img));
    // Bytes pass through unchanged: the negative height already means top-down, and the stored
    // alpha is kept.
    const std::vector<uint8_t> want = {0xDC, 0x00, 0xFF, 0x80, 1, 2, 3, 4};
    EXPECT_EQ(img.px, want);
}

TEST(Dib, RefusesWhatItCannotShow) {
    const std::string good = Dib24(2, {{1, 2, 3, 4, 5, 6}});
    BgraImage img;
    ASSERT_TRUE(DecodeDib(good, img));
    std::string bpp16 = good;
    bpp16[14] = 16;
    std::string rle = good;
    // Offset 16 is the compression field; a nonzero value is refused.
    rle[16] = 1;
    EXPECT_FALSE(DecodeDib(bpp16, img));
    EXPECT_FALSE(DecodeDib(rle, img));
    EXPECT_FALSE(DecodeDib(good.substr(0, good.size() - 1), img));  // truncated pixels
    // 30 bytes cannot hold the 40-byte info header.
    EXPECT_FALSE(DecodeDib(good.substr(0, 30), img));
    // A file header whose signature is not BM is refused even with a valid DIB behind it.
    EXPECT_FALSE(DecodeBmpFile("XX" + std::string(12, '\0') + good, img));
}

TEST(Resources, BackgroundAndIconAreUsable) {
    BgraImage bg;
    ASSERT_TRUE(DecodeBmpFile(EmbeddedResource(kResBackground), bg));
    EXPECT_EQ(bg.w, 1000);
    EXPECT_EQ(bg.h, 666);
    const std::string_view raw = EmbeddedResource(kResBackground);
    // Offset 28 of a file is the bit count (14-byte file header + 14), so the background is stored
    // as 24-bit.
    EXPECT_EQ(uint8_t(raw[28]), 24);
    bool allOpaque = true;
    for (size_t i = 3; i < bg.px.size(); i += 4) allOpaque = allOpaque && bg.px[i] == 255;
    EXPECT_TRUE(allOpaque) << "the background must not carry a colour key";

    BgraImage icon;
    ASSERT_TRUE(DecodeBmpFile(EmbeddedResource(kResIcon), icon));
    EXPECT_EQ(icon.w, 64);
    EXPECT_EQ(icon.h, 64);
    EXPECT_EQ(icon.px[3], 0);                        // transparent corner
    // (32 * 64 + 32) * 4 + 3 is the alpha of pixel (32, 32), the middle of the 64 x 64 icon.
    EXPECT_EQ(icon.px[(32 * 64 + 32) * 4 + 3], 255);  // opaque middle

    // Both font resources must be large and begin with the same four-byte header.
    for (int id : {kResFontRegular, kResFontBold}) {
        const std::string_view f = EmbeddedResource(id);
        ASSERT_GT(f.size(), 100000u) << id;
        EXPECT_EQ(f.substr(0, 4), std::string_view("\x00\x01\x00\x00", 4)) << id;
    }
    // An unknown id yields an empty view rather than an error.
    EXPECT_TRUE(EmbeddedResource(999).empty());
}

TEST(UiScale, QuarterOrLessMeansOne) {
    // Values at or below 0.25, zero and negatives included, become 1; 0.26 and above are kept as
    // given.
    const std::pair<float, float> cases[] = {
        {0.25f, 1.0f}, {0.26f, 0.26f}, {0.0f, 1.0f}, {-2.0f, 1.0f}, {1.5f, 1.5f}, {0.6f, 0.6f}};
    for (auto [in, want] : cases) {
        GfxSetUiScale(in);
        EXPECT_FLOAT_EQ(GfxUiScale(), want) << in;
    }
    // Restores scale 1 for later tests in the process.
    GfxSetUiScale(1.0f);
}

}  // namespace
}  // namespace dkl
