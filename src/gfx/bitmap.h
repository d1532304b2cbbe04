// Bitmap decoding and the screenshot file format, kept apart from the GPU so
// that both can be checked byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dkl {

// Decoded picture: 32-bit BGRA, rows top to bottom.
struct BgraImage {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> px;
};

// Decodes a device-independent bitmap (info header, colour table, pixels;
// no file header). Only uncompressed 24- and 32-bit pictures are accepted.
// 24-bit pixels get alpha 255; when the first stored pixel (bottom-left) is
// a magenta (green <= 40, red >= 200, blue >= 150) every pixel within 24 of
// it on each channel becomes fully transparent (all four bytes 0).
bool DecodeDib(std::string_view dib, BgraImage& out);
// The same for a whole .bmp file ("BM" and its 14-byte file header first).
bool DecodeBmpFile(std::string_view file, BgraImage& out);

// Builds the screenshot file: 14-byte "BM" header, 40-byte info header,
// 24-bit rows from the bottom row up, each padded to 4 bytes. The source is
// 32-bit pixels (B, G, R, X per pixel), `pitch` bytes per row, its first row
// being the bottom one when bottomUp. Any other source depth is refused.
bool EncodeShotBmp(int width, int height, int bitsPerPixel, const uint8_t* pixels, size_t pitch,
                   bool bottomUp, std::string& out);

}  // namespace dkl
