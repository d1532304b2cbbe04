// Small PNG and JPEG files made in the test, byte by byte: the decoders are
// checked against pictures whose every pixel is known.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dkl::test {

// An 8-bit PNG of w x h; channels 1 (grey), 2 (grey, alpha), 3 (RGB) or
// 4 (RGBA); px holds the rows top to bottom without padding. The image data
// is stored uncompressed.
std::string MakePng(int w, int h, int channels, const std::vector<uint8_t>& px);

// Signature and IHDR of an 8-bit grey PNG of w x h, then IEND: all a
// decoder needs to learn the size.
std::string PngHeaderOnly(uint32_t w, uint32_t h);

// A baseline JPEG of bw x bh blocks of 8 x 8 pixels, each block one flat
// colour: components 1 (Y) or 3 (Y, Cb, Cr), the block's samples from
// block(bx, by). Only DC coefficients and a quantiser of 1, so decoding
// gives the samples back exactly.
std::string MakeJpeg(int bw, int bh, int components,
                     const std::function<std::array<uint8_t, 3>(int bx, int by)>& block);

}  // namespace dkl::test
