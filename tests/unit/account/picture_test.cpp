#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/picture.h"
#include "account/site.h"
#include "support/test_pictures.h"
#include "support/test_support.h"
#include "util/log.h"

namespace dkl {
namespace {

using test::MakeJpeg;
using test::MakePng;
using test::PngHeaderOnly;

struct Bgra {
    int b, g, r, a;
};

// Y, Cb, Cr to red, green, blue as JPEG files define it.
Bgra FromYcc(int y, int cb, int cr) {
    auto c = [](double v) { return static_cast<int>(std::clamp(v + 0.5, 0.0, 255.0)); };
    return {c(y + 1.772 * (cb - 128)), c(y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128)),
            c(y + 1.402 * (cr - 128)), 255};
}

TEST(Pictures, PngAndJpegDecodeToTheirPixels) {
    const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 200, 100, 50, 0, 0, 0};
    const std::vector<uint8_t> rgba = {1, 2, 3, 0, 250, 251, 252, 128};
    const std::vector<uint8_t> greyAlpha = {7, 255, 240, 9};
    // Two rows of two blocks: grey 50 and 200 over two coloured ones.
    const auto yccBlock = [](int bx, int by) -> std::array<uint8_t, 3> {
        if (by == 0) return {static_cast<uint8_t>(bx ? 200 : 50), 128, 128};
        return bx ? std::array<uint8_t, 3>{76, 85, 255} : std::array<uint8_t, 3>{150, 44, 21};
    };
    struct Probe {
        int x, y;
        Bgra want;
    };
    struct {
        const char* name;
        std::string bytes;
        int w, h, tolerance;
        std::vector<Probe> probes;
    } cases[] = {
        {"png rgb", MakePng(3, 2, 3, rgb), 3, 2, 0,
         {{0, 0, {0, 0, 255, 255}}, {1, 0, {0, 255, 0, 255}}, {2, 0, {255, 0, 0, 255}},
          {0, 1, {30, 20, 10, 255}}, {1, 1, {50, 100, 200, 255}}, {2, 1, {0, 0, 0, 255}}}},
        {"png rgba", MakePng(2, 1, 4, rgba), 2, 1, 0, {{0, 0, {3, 2, 1, 0}}, {1, 0, {252, 251, 250, 128}}}},
        {"png grey alpha", MakePng(2, 1, 2, greyAlpha), 2, 1, 0,
         {{0, 0, {7, 7, 7, 255}}, {1, 0, {240, 240, 240, 9}}}},
        {"jpeg grey", MakeJpeg(2, 1, 1, yccBlock), 16, 8, 0,
         {{0, 0, {50, 50, 50, 255}}, {7, 7, {50, 50, 50, 255}}, {8, 0, {200, 200, 200, 255}}}},
        {"jpeg colour", MakeJpeg(2, 2, 3, yccBlock), 16, 16, 1,
         {{3, 3, FromYcc(50, 128, 128)}, {12, 4, FromYcc(200, 128, 128)},
          {0, 8, FromYcc(150, 44, 21)}, {15, 15, FromYcc(76, 85, 255)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Picture pic;
        ASSERT_TRUE(DecodePicture(SniffPicture(c.bytes), c.bytes, pic));
        ASSERT_EQ(pic.width, c.w);
        ASSERT_EQ(pic.height, c.h);
        ASSERT_EQ(pic.bgra.size(), static_cast<size_t>(c.w) * c.h * 4);
        for (const auto& p : c.probes) {
            const uint8_t* px = &pic.bgra[(static_cast<size_t>(p.y) * c.w + p.x) * 4];
            const int got[4] = {px[0], px[1], px[2], px[3]};
            const int want[4] = {p.want.b, p.want.g, p.want.r, p.want.a};
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(got[k], want[k], c.tolerance) << "pixel " << p.x << "," << p.y << " byte " << k;
        }
    }
}

// Files that crashed or overran the old decoder, broken files and sizes
// too large to decode: each is refused, logged, and nothing else happens
// (the sanitizers of the dev build watch the rest). Both the header check
// and the platform decoder behind it refuse them.
TEST(Pictures, HostileAndBrokenFilesAreRefused) {
    const std::string png = MakePng(3, 2, 3, std::vector<uint8_t>(18, 99));
    const auto flat = [](int, int) { return std::array<uint8_t, 3>{90, 100, 160}; };
    const std::string jpeg = MakeJpeg(4, 4, 3, flat);
    const size_t scan = jpeg.find("\xFF\xDA", 0, 2) + 2 + 12;  // first byte of the scan
    std::string badCrc = png;
    badCrc[png.find("IDAT") + 10] ^= 0x40;
    std::string badCode = jpeg;
    badCode[scan] = '\xEE';  // 1110: no code of the DC table
    // A JPEG of 65,000 x 65,000 whose header is complete.
    std::string hugeJpeg = MakeJpeg(1, 1, 1, flat);
    const size_t sof = hugeJpeg.find("\xFF\xC0", 0, 2);
    hugeJpeg.replace(sof + 5, 4, "\xFD\xE8\xFD\xE8", 4);
    // Damaged scan data inside a sound frame is refused by libjpeg-turbo
    // here; the Windows codec shows the picture with the damaged blocks.
#ifdef _WIN32
    const bool damagedScanRefused = false;
#else
    const bool damagedScanRefused = true;
#endif
    struct {
        const char* name;
        std::string bytes;
        bool refused = true;
    } cases[] = {
        {"16-bit PGM", std::string("P5\n4000 4000\n65535\n")},
        {"JPEG with a cut Huffman table", std::string("\xFF\xD8\xFF\xC4\x00\x8A\x01\x84\x85", 9)},
        {"PPM with an overflowing size", std::string("P6\n4294967296 99999999999\n255\n") + std::string(64, 'x')},
        {"GIF", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF!\xF9\x04\x01"
                            "\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 43)},
        {"BMP", std::string("BM") + std::string(60, '\0')},
        {"PNG signature only", png.substr(0, 8)},
        {"PNG cut in its header", png.substr(0, 20)},
        {"PNG cut in its data", png.substr(0, png.find("IDAT") + 12)},
        {"PNG with a bad checksum", badCrc},
        {"PNG of 16,000 x 16,000", PngHeaderOnly(16000, 16000)},
        {"PNG just above the limit", PngHeaderOnly(8193, 8192)},
        {"PNG of 0 x 1", PngHeaderOnly(0, 1)},
        {"JPEG cut in its header", jpeg.substr(0, 30)},
        {"JPEG cut in its data", jpeg.substr(0, scan + 3)},
        {"JPEG with a bad code", badCode, damagedScanRefused},
        {"JPEG of 65,000 x 65,000", hugeJpeg},
    };
    test::TempDir logs;
    LogInit(logs.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        if (!c.refused) {
            // Shown as it is, at the card's size.
            EXPECT_TRUE(DecodeImageCover(c.bytes, 147, 56, out));
            EXPECT_EQ(out.size(), 147u * 56u * 4u);
            continue;
        }
        EXPECT_FALSE(DecodeImageCover(c.bytes, 147, 56, out));
        EXPECT_TRUE(out.empty());
        // The platform decoder alone, past the header check, refuses too.
        Picture pic;
        EXPECT_FALSE(DecodePicture(SniffPicture(c.bytes), c.bytes, pic));
        EXPECT_TRUE(pic.bgra.empty());
        EXPECT_NE(test::LogText().find("image: не удалось раскодировать картинку (" +
                                       std::to_string(c.bytes.size()) + " байт)"),
                  std::string::npos);
    }
    // The unbroken originals decode.
    std::vector<uint8_t> out;
    EXPECT_TRUE(DecodeImageCover(png, 147, 56, out));
    EXPECT_TRUE(DecodeImageCover(jpeg, 147, 56, out));
    LogResetForTest();
}

TEST(Pictures, CoverScalesAndCropsTheCentre) {
    // 400 x 100 picture whose red channel tells the column (x * 255 / 399)
    // and whose blue is constant, so the BGRA order shows too.
    std::vector<uint8_t> rgb(400 * 100 * 3);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 400; ++x) {
            uint8_t* p = &rgb[(y * 400 + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / 399);
            p[1] = 0;
            p[2] = 200;
        }
    const std::string png = MakePng(400, 100, 3, rgb);
    std::vector<uint8_t> out;
    ASSERT_TRUE(DecodeImageCover(png, 147, 56, out));
    ASSERT_EQ(out.size(), 147u * 56u * 4u);
    // Scale 0.56 gives 224 x 56; columns 38..184 are kept, i.e. source
    // columns from about 68 to 329.
    auto srcColumn = [&](int x) { return out[(28 * 147 + x) * 4 + 2] * 399.0 / 255.0; };
    EXPECT_NEAR(srcColumn(0), (38 + 0.5) / 0.56 - 0.5, 4.0);
    EXPECT_NEAR(srcColumn(146), (184 + 0.5) / 0.56 - 0.5, 4.0);
    EXPECT_EQ(out[0], 200);  // blue first
    EXPECT_EQ(out[3], 255);  // opaque
    EXPECT_FALSE(DecodeImageCover("", 10, 10, out));
    EXPECT_FALSE(DecodeImageCover(png, 0, 10, out));
}

// A grey PNG whose every pixel is value(x, y).
template <class Fn>
std::string GreyPng(int w, int h, Fn value) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(value(x, y));
    return MakePng(w, h, 1, px);
}

// Long thin pictures are cropped before they are scaled (scaling them whole
// would take tens of gigabytes).
TEST(Pictures, LongThinPicturesAreCropped) {
    std::vector<uint8_t> out;
    auto grey = [&out](int x, int y) { return out[(static_cast<size_t>(y) * 147 + x) * 4]; };

    // 1 x 1,000,000, dark at the top and light at the bottom: the centre
    // rows, mid grey, fill the card.
    std::string tall = GreyPng(1, 1000000, [](int, int y) { return y * 255 / 999999; });
    ASSERT_TRUE(DecodeImageCover(tall, 147, 56, out));
    ASSERT_EQ(out.size(), 147u * 56u * 4u);
    for (int y : {0, 55})
        for (int x : {0, 146}) EXPECT_NEAR(grey(x, y), 127, 3) << x << "," << y;

    // 4 x 1,000,000 with the columns 0, 85, 170, 255: the card spans the
    // four columns from dark to light.
    std::string thin = GreyPng(4, 1000000, [](int x, int) { return x * 85; });
    ASSERT_TRUE(DecodeImageCover(thin, 147, 56, out));
    ASSERT_EQ(out.size(), 147u * 56u * 4u);
    EXPECT_LT(grey(0, 0), 10);
    EXPECT_GT(grey(146, 55), 245);
    EXPECT_LT(grey(40, 28), grey(110, 28));
    EXPECT_EQ(grey(73, 0), grey(73, 55));
}

}  // namespace
}  // namespace dkl
