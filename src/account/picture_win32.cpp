// The system's Windows Imaging Component, on a COM initialisation of the
// call's own. Only the PNG or JPEG decoder the signature names is created,
// so no other codec ever sees the bytes.
#include <initguid.h>  // defines the codec class ids this file names

#include <windows.h>
#include <wincodec.h>

#include <new>

#include "account/picture.h"

namespace dkl {
namespace {

template <class T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    T** put() { return &p; }
};

bool Decode(PictureFormat format, std::string_view bytes, Picture& out) {
    if (bytes.size() > MAXDWORD) return false;
    Com<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(factory.put()))))
        return false;
    Com<IWICStream> stream;
    if (FAILED(factory->CreateStream(stream.put())) ||
        FAILED(stream->InitializeFromMemory(
            reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())), static_cast<DWORD>(bytes.size()))))
        return false;
    Com<IWICBitmapDecoder> decoder;
    const CLSID& codec = format == PictureFormat::Png ? CLSID_WICPngDecoder : CLSID_WICJpegDecoder;
    if (FAILED(CoCreateInstance(codec, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(decoder.put()))) ||
        FAILED(decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand)))
        return false;
    Com<IWICBitmapFrameDecode> frame;
    UINT w = 0, h = 0;
    if (FAILED(decoder->GetFrame(0, frame.put())) || FAILED(frame->GetSize(&w, &h))) return false;
    if (w < 1 || h < 1 || uint64_t{w} * h > static_cast<uint64_t>(kMaxPicturePixels)) return false;
    Com<IWICBitmapSource> bgra;
    if (FAILED(WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.p, bgra.put()))) return false;
    try {
        out.bgra.assign(static_cast<size_t>(w) * h * 4, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (FAILED(bgra->CopyPixels(nullptr, w * 4, static_cast<UINT>(out.bgra.size()), out.bgra.data())))
        return false;
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    return true;
}

}  // namespace

bool DecodePicture(PictureFormat format, std::string_view bytes, Picture& out) {
    out = Picture{};
    // The codecs may decode the whole picture as they open it: the size is
    // checked before they see it.
    uint32_t hw = 0, hh = 0;
    if (!PictureSize(format, bytes, hw, hh) || hw < 1 || hh < 1 ||
        uint64_t{hw} * hh > static_cast<uint64_t>(kMaxPicturePixels))
        return false;
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    bool ok = Decode(format, bytes, out);
    if (SUCCEEDED(init)) CoUninitialize();
    if (!ok) out = Picture{};
    return ok;
}

}  // namespace dkl
