/*
 * Decodes little-endian device-independent bitmaps into top-down BGRA images, and encodes 32-bit
 * frame buffers as 24-bit BMP files. Before any pixel is read, decoding checks every header field
 * and the pixel area's size against the buffer. It then flips bottom-up rows, and in 24-bit
 * pictures it can key out a magenta colour taken from the first stored pixel. Encoding writes the
 * 54-byte header through Put16/Put32, then one padded row at a time, bottom row first.
 * DecodeBmpFile only checks and strips the 14-byte file header before handing the rest to
 * DecodeDib.
 */
#include "gfx/bitmap.h"

#include <cstring>

namespace dkl {
namespace {

// Caps each side, so an output buffer is at most 16384 × 16384 × 4 bytes (1 GiB).
constexpr int kMaxSide = 16384;

uint32_t Rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void Put16(std::string& s, uint32_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

bool IsKeyColour(uint8_t b, uint8_t g, uint8_t r) { return g <= 40 && r >= 200 && b >= 150; }

// Absolute difference taken without unsigned wrap-around; the bound is inclusive, so 255 and 231
// are near but 255 and 230 are not.
bool Near(uint8_t a, uint8_t b) { return (a > b ? a - b : b - a) <= 24; }

}  // namespace

bool DecodeDib(std::string_view dib, BgraImage& out) {
    const auto* d = reinterpret_cast<const uint8_t*>(dib.data());
    if (dib.size() < 40) return false;
    const uint32_t hdr = Rd32(d);
    // hdr is the info header's own size; larger header versions are accepted, and their extra
    // fields are skipped through the pixel offset.
    if (hdr < 40 || hdr > dib.size()) return false;
    const int32_t w = int32_t(Rd32(d + 4));
    const int32_t hRaw = int32_t(Rd32(d + 8));
    const uint16_t bpp = Rd16(d + 14);
    const uint32_t compression = Rd32(d + 16);
    const uint32_t clrUsed = Rd32(d + 32);
    if (bpp != 24 && bpp != 32) return false;
    if (compression != 0) return false;
    // INT32_MIN is refused because negating it to get a top-down height would overflow.
    if (w <= 0 || hRaw == 0 || hRaw == INT32_MIN) return false;
    const bool topDown = hRaw < 0;
    const int32_t h = topDown ? -hRaw : hRaw;
    if (w > kMaxSide || h > kMaxSide || clrUsed > 256) return false;

    // Colour table entries are 4 bytes each; clrUsed is at most 256, so the table adds at most
    // 1024 bytes.
    const size_t offset = size_t(hdr) + size_t(clrUsed) * 4;
    const size_t bytesPP = bpp / 8;
    // Rows are padded to a multiple of 4 bytes: a 3-pixel 24-bit row has 9 bytes of data and a
    // stride of 12.
    const size_t stride = (size_t(w) * bytesPP + 3) & ~size_t(3);
    // Dividing rather than multiplying stride by h keeps the size check from overflowing; stride
    // is at least 4 because w is at least 1.
    if (offset > dib.size() || (dib.size() - offset) / stride < size_t(h)) return false;
    const uint8_t* pix = d + offset;

    // The first stored pixel is the bottom-left one of a bottom-up picture.
    bool keyed = false;
    uint8_t kb = 0, kg = 0, kr = 0;
    // Only 24-bit pictures are keyed; 32-bit ones keep their own alpha bytes.
    if (bpp == 24) {
        kb = pix[0];
        kg = pix[1];
        kr = pix[2];
        keyed = IsKeyColour(kb, kg, kr);
    }

    out.w = w;
    out.h = h;
    // Zero-filled, so pixels skipped as key colour stay all four bytes 0.
    out.px.assign(size_t(w) * size_t(h) * 4, 0);
    for (int32_t y = 0; y < h; ++y) {
        // For a bottom-up picture output row 0 reads the last stored row: with h = 4, y = 0 reads
        // row 3.
        const int32_t srcRow = topDown ? y : h - 1 - y;
        const uint8_t* s = pix + size_t(srcRow) * stride;
        uint8_t* o = out.px.data() + size_t(y) * size_t(w) * 4;
        for (int32_t x = 0; x < w; ++x, s += bytesPP, o += 4) {
            if (keyed && Near(s[0], kb) && Near(s[1], kg) && Near(s[2], kr)) continue;
            o[0] = s[0];
            o[1] = s[1];
            o[2] = s[2];
            o[3] = bpp == 32 ? s[3] : 255;
        }
    }
    return true;
}

bool DecodeBmpFile(std::string_view file, BgraImage& out) {
    if (file.size() < 14 || file[0] != 'B' || file[1] != 'M') return false;
    return DecodeDib(file.substr(14), out);
}

bool EncodeShotBmp(int width, int height, int bitsPerPixel, const uint8_t* pixels, size_t pitch,
                   bool bottomUp, std::string& out) {
    if (bitsPerPixel != 32 || !pixels || width <= 0 || height <= 0 || width > kMaxSide ||
        height > kMaxSide || pitch < size_t(width) * 4)
        return false;
    // Each 24-bit row is padded to 4 bytes: width 5 gives 15 bytes, rounded to 16.
    const size_t rowSize = (size_t(width) * 3 + 3) & ~size_t(3);
    // 54 is the 14-byte file header plus the 40-byte info header.
    const size_t fileSize = 54 + rowSize * size_t(height);
    out.clear();
    out.reserve(fileSize);
    out += "BM";
    Put32(out, uint32_t(fileSize));
    Put32(out, 0);   // reserved
    Put32(out, 54);  // pixel data offset
    Put32(out, 40);  // info header size
    Put32(out, uint32_t(width));
    Put32(out, uint32_t(height));  // positive: rows stored bottom-up
    Put16(out, 1);                 // planes
    Put16(out, 24);                // bits per pixel
    // The six zero fields are compression, image size, the two resolutions, colours used and
    // colours important.
    for (int i = 0; i < 6; ++i) Put32(out, 0);  // no compression, other fields 0
    std::string row(rowSize, '\0');
    for (int y = 0; y < height; ++y) {
        // File row y counts from the bottom of the picture.
        const int src = bottomUp ? y : height - 1 - y;
        const uint8_t* s = pixels + size_t(src) * pitch;
        for (int x = 0; x < width; ++x) {
            // Only B, G and R are copied; each source pixel's fourth byte is dropped.
            row[size_t(x) * 3 + 0] = char(s[x * 4 + 0]);
            row[size_t(x) * 3 + 1] = char(s[x * 4 + 1]);
            row[size_t(x) * 3 + 2] = char(s[x * 4 + 2]);
        }
        out += row;
    }
    return true;
}

}  // namespace dkl
