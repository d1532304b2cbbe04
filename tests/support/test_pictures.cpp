/*
 * Builds PNG and JPEG files byte by byte. PNGs are chunks with big-endian lengths and a CRC-32
 * over tag plus data, with the image in a zlib stream of stored, uncompressed deflate blocks.
 * JPEGs use one quantiser of 1, a 12-entry DC Huffman table whose codes equal their size
 * categories, and an AC table holding only end-of-block. Each 8 x 8 block is then just a DC
 * difference and a 1-bit end-of-block code.
 */
#include "support/test_pictures.h"

#include <algorithm>

namespace dkl::test {
namespace {

std::string Be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

std::string Be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

uint32_t Crc32(const std::string& s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        // Bitwise CRC: 0u - (c & 1u) is all ones only when the low bit is set, so the polynomial
        // is XORed in just then.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::string Chunk(const std::string& tag, const std::string& data) {
    return Be32(static_cast<uint32_t>(data.size())) + tag + data + Be32(Crc32(tag + data));
}

// zlib stream of stored deflate blocks.
std::string Zlib(const std::string& raw) {
    std::string z("\x78\x01", 2);
    size_t at = 0;
    // do-while, so empty input still yields one final block of length 0. Each stored block is at
    // most 65535 bytes. Its header is the final flag, the length in little-endian order, then the
    // length's one's complement.
    do {
        const size_t n = std::min<size_t>(raw.size() - at, 65535);
        const bool last = at + n == raw.size();
        z += static_cast<char>(last ? 1 : 0);
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z.append(raw, at, n);
        at += n;
    } while (at < raw.size());
    // The Adler-32 of the raw data, big-endian, ends the zlib stream.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return z + Be32(b << 16 | a);
}

const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

}  // namespace

std::string MakePng(int w, int h, int channels, const std::vector<uint8_t>& px) {
    // Indexed by channels (1 to 4, index 0 unused), it gives the IHDR colour type for that layout.
    static const char kType[] = {0, 0, 4, 2, 6};
    std::string raw;
    const size_t row = static_cast<size_t>(w) * channels;
    raw.reserve((row + 1) * h);
    for (int y = 0; y < h; ++y) {
        // Each row starts with filter byte 0, so a row is 1 + w * channels bytes.
        raw += '\0';  // filter: none
        raw.append(reinterpret_cast<const char*>(px.data()) + row * y, row);
    }
    // The IHDR fields are width, height, bit depth 8, colour type, and then compression, filter
    // and interlace, all 0.
    const std::string ihdr = Be32(w) + Be32(h) + std::string{8, kType[channels], 0, 0, 0};
    return std::string(kPngSignature, 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", Zlib(raw)) + Chunk("IEND", "");
}

std::string PngHeaderOnly(uint32_t w, uint32_t h) {
    return std::string(kPngSignature, 8) + Chunk("IHDR", Be32(w) + Be32(h) + std::string(5, '\0')) +
           Chunk("IEND", "");
}

std::string MakeJpeg(int bw, int bh, int components,
                     const std::function<std::array<uint8_t, 3>(int bx, int by)>& block) {
    std::string j("\xFF\xD8", 2);
    // Segment length 67 = 2 + 1 + 64. Table 0 with all 64 entries 1.
    j += std::string("\xFF\xDB", 2) + Be16(67) + '\0' + std::string(64, '\1');  // quantiser 1
    // Baseline frame: precision 8, height and width in pixels (blocks times 8). Each component has
    // 1x1 sampling and quantiser 0.
    j += std::string("\xFF\xC0", 2) + Be16(8 + 3 * components) + '\x08' + Be16(bh * 8) + Be16(bw * 8) +
         static_cast<char>(components);
    for (int c = 1; c <= components; ++c) j += std::string{static_cast<char>(c), '\x11', '\0'};
    // DC table: the twelve size categories, each a 4-bit code equal to it.
    std::string dc = std::string("\xFF\xC4", 2) + Be16(31) + '\0' + std::string(3, '\0') + '\x0C' +
                     std::string(12, '\0');
    for (char s = 0; s < 12; ++s) dc += s;
    // AC table: only end-of-block, the 1-bit code 0.
    std::string ac = std::string("\xFF\xC4", 2) + Be16(20) + '\x10' + '\x01' + std::string(15, '\0') + '\0';
    j += dc + ac;
    j += std::string("\xFF\xDA", 2) + Be16(6 + 2 * components) + static_cast<char>(components);
    for (int c = 1; c <= components; ++c) j += std::string{static_cast<char>(c), '\0'};
    // Spectral range 0 to 63 with no successive approximation.
    j += std::string("\x00\x3F\x00", 3);

    std::string scan;
    uint32_t acc = 0;
    int bits = 0;
    // Writes the low n bits of v, most significant first. A 0 byte follows each 0xFF written, as
    // required inside entropy-coded data.
    auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc = acc << 1 | ((v >> i) & 1u);
            if (++bits == 8) {
                scan += static_cast<char>(acc);
                if ((acc & 0xFF) == 0xFF) scan += '\0';
                acc = 0;
                bits = 0;
            }
        }
    };
    // One DC predictor per component, reset only at the start of the scan.
    int prev[3] = {0, 0, 0};
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            const auto v = block(bx, by);
            for (int c = 0; c < components; ++c) {
                // A flat block of sample s has the DC coefficient 8 (s - 128).
                const int coef = 8 * (v[c] - 128), diff = coef - prev[c];
                prev[c] = coef;
                int size = 0;
                for (int m = diff < 0 ? -diff : diff; m; m >>= 1) ++size;
                put(static_cast<uint32_t>(size), 4);
                // Negative differences are sent as diff - 1 in size bits. For example, diff -3 has
                // size 2 and sends (-4) & 3 = 00, while diff 5 has size 3 and sends 101. Sample
                // 200 gives coef 576 and size 10.
                if (size) put(static_cast<uint32_t>(diff < 0 ? diff - 1 : diff) & ((1u << size) - 1), size);
                put(0, 1);  // end of block
            }
        }
    while (bits) put(1, 1);
    return j + scan + "\xFF\xD9";
}

}  // namespace dkl::test
