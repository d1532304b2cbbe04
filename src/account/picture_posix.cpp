// libpng and libjpeg-turbo report errors by longjmp. Each setjmp sits in a
// small function without C++ objects, so a jump never skips a destructor;
// buffers are made between the header and the pixels, outside any jump.
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>
#include <limits>
#include <new>

#include <jpeglib.h>
#include <png.h>

#include "account/picture.h"

namespace dkl {
namespace {

bool SizeAllowed(uint64_t w, uint64_t h) {
    return w > 0 && h > 0 && w <= static_cast<uint64_t>(std::numeric_limits<int>::max()) &&
           h <= static_cast<uint64_t>(std::numeric_limits<int>::max()) &&
           w * h <= static_cast<uint64_t>(kMaxPicturePixels);
}

bool MakeBuffer(Picture& out, uint32_t w, uint32_t h) {
    try {
        out.bgra.assign(static_cast<size_t>(w) * h * 4, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    return true;
}

// ---- PNG

struct PngSource {
    const uint8_t* data;
    size_t left;
};

void PngRead(png_structp png, png_bytep dst, size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (n > src->left) png_error(png, "truncated");
    std::memcpy(dst, src->data, n);
    src->data += n;
    src->left -= n;
}

// Silent: the caller logs one line for the whole picture.
void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarn(png_structp, png_const_charp) {}

// Reads the header and sets every conversion to 8-bit BGRA.
bool PngHeader(png_structp png, png_infop info, png_uint_32& w, png_uint_32& h, int& passes) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    w = png_get_image_width(png, info);
    h = png_get_image_height(png, info);
    if (!SizeAllowed(w, h)) return false;
    const int type = png_get_color_type(png, info);
    png_set_expand(png);  // palette, low bit depths and tRNS
    png_set_strip_16(png);
    if (!(type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_bgr(png);
    passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return png_get_bit_depth(png, info) == 8 && png_get_channels(png, info) == 4 &&
           png_get_rowbytes(png, info) == static_cast<size_t>(w) * 4;
}

bool PngRows(png_structp png, uint8_t* px, png_uint_32 w, png_uint_32 h, int passes) {
    if (setjmp(png_jmpbuf(png))) return false;
    // Row by row into the picture: interlaced passes fill in the rows
    // already there, and no table of row pointers is needed.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, px + static_cast<size_t>(y) * w * 4, nullptr);
    return true;
}

bool DecodePng(std::string_view bytes, Picture& out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, PngWarn);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    struct Guard {
        png_structp* png;
        png_infop* info;
        ~Guard() { png_destroy_read_struct(png, info, nullptr); }
    } guard{&png, &info};
    if (!info) return false;
    PngSource src{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    png_set_read_fn(png, &src, PngRead);
    // libpng's own limit of a million rows would refuse long thin pictures
    // that kMaxPicturePixels allows.
    png_set_user_limits(png, static_cast<png_uint_32>(kMaxPicturePixels),
                        static_cast<png_uint_32>(kMaxPicturePixels));
    png_uint_32 w = 0, h = 0;
    int passes = 1;
    if (!PngHeader(png, info, w, h, passes) || !MakeBuffer(out, w, h)) return false;
    return PngRows(png, out.bgra.data(), w, h, passes);
}

// ---- JPEG

// Progressive files with thousands of tiny scans take minutes to decode.
constexpr int kMaxJpegScans = 500;

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

[[noreturn]] void JpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// A warning means corrupt or missing data (libjpeg would fill it in grey):
// the picture is refused instead.
void JpegMessage(j_common_ptr c, int level) {
    if (level < 0) JpegFail(c);
}

void JpegSilent(j_common_ptr) {}

void JpegProgress(j_common_ptr c) {
    if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxJpegScans)
        JpegFail(c);
}

bool JpegHeader(jpeg_decompress_struct* d, JpegError* err, std::string_view bytes) {
    if (setjmp(err->jump)) return false;
    jpeg_mem_src(d, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(d, TRUE) != JPEG_HEADER_OK) return false;
    if (!SizeAllowed(d->image_width, d->image_height)) return false;
    const bool cmyk = d->jpeg_color_space == JCS_CMYK || d->jpeg_color_space == JCS_YCCK;
    d->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    return true;
}

bool JpegRows(jpeg_decompress_struct* d, JpegError* err, uint8_t* px, JDIMENSION w, JDIMENSION h) {
    if (setjmp(err->jump)) return false;
    jpeg_start_decompress(d);
    if (d->output_width != w || d->output_height != h || d->output_components != 4) return false;
    while (d->output_scanline < h) {
        JSAMPROW row = px + static_cast<size_t>(d->output_scanline) * w * 4;
        if (jpeg_read_scanlines(d, &row, 1) != 1) return false;
    }
    return true;
}

// CMYK as Adobe writes it (inverted), to BGRA.
void CmykToBgra(std::vector<uint8_t>& px) {
    for (size_t i = 0; i + 3 < px.size(); i += 4) {
        const unsigned c = px[i], m = px[i + 1], y = px[i + 2], k = px[i + 3];
        px[i] = static_cast<uint8_t>((y * k + 127) / 255);
        px[i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
        px[i + 2] = static_cast<uint8_t>((c * k + 127) / 255);
        px[i + 3] = 0xFF;
    }
}

bool DecodeJpeg(std::string_view bytes, Picture& out) {
    if (bytes.size() > std::numeric_limits<unsigned long>::max()) return false;
    jpeg_decompress_struct d;
    JpegError err;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegFail;  // the default calls exit()
    err.mgr.emit_message = JpegMessage;
    err.mgr.output_message = JpegSilent;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = JpegProgress;
    if (setjmp(err.jump)) return false;  // only jpeg_create_decompress can jump here
    jpeg_create_decompress(&d);
    d.progress = &progress;
    struct Guard {
        jpeg_decompress_struct* d;
        ~Guard() { jpeg_destroy_decompress(d); }
    } guard{&d};
    if (!JpegHeader(&d, &err, bytes) || !MakeBuffer(out, d.image_width, d.image_height)) return false;
    if (!JpegRows(&d, &err, out.bgra.data(), d.image_width, d.image_height)) return false;
    if (d.out_color_space == JCS_CMYK) CmykToBgra(out.bgra);
    return true;
}

}  // namespace

bool DecodePicture(PictureFormat format, std::string_view bytes, Picture& out) {
    out = Picture{};
    bool ok = false;
    if (format == PictureFormat::Png) ok = DecodePng(bytes, out);
    if (format == PictureFormat::Jpeg) ok = DecodeJpeg(bytes, out);
    if (!ok) out = Picture{};
    return ok;
}

}  // namespace dkl
