#include "account/picture.h"

#include <algorithm>
#include <cmath>

#include <stb_image_resize.h>

namespace dkl {

PictureFormat SniffPicture(std::string_view bytes) {
    if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return PictureFormat::Png;
    // Start of image, then the next marker.
    if (bytes.size() >= 4 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return PictureFormat::Jpeg;
    return PictureFormat::Unknown;
}

bool PictureSize(PictureFormat format, std::string_view bytes, uint32_t& w, uint32_t& h) {
    auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    auto be16 = [&](size_t i) { return static_cast<uint32_t>(at(i) << 8 | at(i + 1)); };
    if (format == PictureFormat::Png) {
        // The signature, then the IHDR chunk: length, type, width, height.
        if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return false;
        w = be16(16) << 16 | be16(18);
        h = be16(20) << 16 | be16(22);
        return true;
    }
    if (format != PictureFormat::Jpeg) return false;
    // Markers after the start of image up to the first frame header.
    size_t i = 2;
    while (i + 1 < bytes.size()) {
        if (at(i) != 0xFF) return false;
        const uint8_t m = at(i + 1);
        i += 2;
        if (m == 0xFF) {  // fill byte
            --i;
            continue;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
        if (m == 0xD8 || m == 0xD9 || m == 0xDA || i + 2 > bytes.size()) return false;
        const size_t len = be16(i);
        if (len < 2 || i + len > bytes.size()) return false;
        // Start of frame: every 0xC0-0xCF but the table markers C4, C8, CC.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            if (len < 7) return false;
            h = be16(i + 3);
            w = be16(i + 5);
            return true;
        }
        i += len;
    }
    return false;
}

bool DecodeCover(std::string_view bytes, int width, int height, std::vector<uint8_t>& out) {
    if (bytes.empty() || width < 1 || height < 1) return false;
    const PictureFormat format = SniffPicture(bytes);
    // The size from the header, before any decoder sees the pixels.
    uint32_t hw = 0, hh = 0;
    if (!PictureSize(format, bytes, hw, hh) || hw < 1 || hh < 1 ||
        uint64_t{hw} * hh > static_cast<uint64_t>(kMaxPicturePixels))
        return false;
    Picture pic;
    if (!DecodePicture(format, bytes, pic)) return false;
    const int w = pic.width, h = pic.height;
    if (static_cast<uint32_t>(w) != hw || static_cast<uint32_t>(h) != hh ||
        pic.bgra.size() != static_cast<size_t>(w) * h * 4)
        return false;

    // Cover geometry: the picture scaled to sw x sh, cropped at x0, y0.
    const double scale = std::max(static_cast<double>(width) / w, static_cast<double>(height) / h);
    const int64_t sw = std::max<int64_t>(std::llround(scale * w), width);
    const int64_t sh = std::max<int64_t>(std::llround(scale * h), height);
    const int64_t x0 = (sw - width) / 2, y0 = (sh - height) / 2;
    const double sx = static_cast<double>(sw) / w, sy = static_cast<double>(sh) / h;
    // Only the source pixels under the crop, and as far around as the filter
    // reaches, are resampled: scaling a long thin picture whole and cropping
    // afterwards would need a buffer of many gigabytes.
    auto span = [](int64_t first, int count, double s, int size, int& from, int& n) {
        const double reach = 2.0 / std::min(s, 1.0) + 2.0;
        auto clampTo = [size](double v) {
            return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(size)));
        };
        from = clampTo(std::floor(first / s - reach));
        n = clampTo(std::ceil((first + count) / s + reach)) - from;
    };
    int cx = 0, cw = 0, cy = 0, ch = 0;
    span(x0, width, sx, w, cx, cw);
    span(y0, height, sy, h, cy, ch);
    std::vector<uint8_t> cover(static_cast<size_t>(width) * height * 4, 0);
    const uint8_t* src = pic.bgra.data() + (static_cast<size_t>(cy) * w + cx) * 4;
    // Blue, green and red are resampled alike, so BGRA goes in as it is.
    const int ok = stbir_resize_subpixel(
        src, cw, ch, w * 4, cover.data(), width, height, width * 4, STBIR_TYPE_UINT8, 4, 3, 0,
        STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM,
        STBIR_COLORSPACE_SRGB, nullptr, static_cast<float>(sx), static_cast<float>(sy),
        static_cast<float>(x0 - cx * sx), static_cast<float>(y0 - cy * sy));
    if (!ok) return false;
    out = std::move(cover);
    return true;
}

}  // namespace dkl
