// News pictures: PNG and JPEG only, told apart by their signatures and
// decoded by decoders made for hostile input (picture_posix.cpp: libpng
// and libjpeg-turbo; picture_win32.cpp: the Windows Imaging Component).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dkl {

enum class PictureFormat { Unknown, Png, Jpeg };

// Largest picture decoded: 8192 x 8192, 256 MiB of pixels.
inline constexpr int64_t kMaxPicturePixels = int64_t{1} << 26;

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;  // width * height * 4, rows top to bottom
};

PictureFormat SniffPicture(std::string_view bytes);

// The size a PNG or JPEG header announces (PNG: IHDR; JPEG: the first frame
// header). false when the header is missing or cut.
bool PictureSize(PictureFormat format, std::string_view bytes, uint32_t& w, uint32_t& h);

// The platform's decoder for a picture SniffPicture recognised. The size
// from the header is checked against kMaxPicturePixels before any pixel is
// decoded; a truncated or corrupt picture gives false, never a partial one.
bool DecodePicture(PictureFormat format, std::string_view bytes, Picture& out);

// The first frame scaled to cover width x height and cropped at the centre:
// out gets width * height * 4 bytes of BGRA. No logging (DecodeImageCover in
// site.h logs the failure).
bool DecodeCover(std::string_view bytes, int width, int height, std::vector<uint8_t>& out);

}  // namespace dkl
