// Graphics layer: owns the GL context's UI library state, the fonts, the
// textures and window screenshots. Everything above it draws in the fixed
// 1000 x 666 design space; this layer maps that space to the real window.
#pragma once

#include <cstdint>
#include <string>

#include "util/tex.h"

struct ImFont;

namespace dkl {

struct WinWindow;  // gfx/window.h

// The launcher's three faces. semibold and bold may be the same font.
// The pointers stay valid for the whole run (a scale change re-rasterises
// the same fonts in place).
struct GfxFontSet {
    ImFont* regular = nullptr;
    ImFont* semibold = nullptr;
    ImFont* bold = nullptr;
};

// Creates the UI context for the window (which must have a current GL 3
// context), the renderer back-end and the fonts. False leaves nothing behind.
bool GfxInit(WinWindow* window);
// A UI context with the launcher's fonts but no window or renderer, for
// layout code in tests and tools. GfxShutdown ends it.
bool GfxInitHeadless();
void GfxShutdown();
// The graphics interface by name, as the start-up failure message gives it.
const char* GfxApiName();
// The window's framebuffer size changed. Ignored for a zero size.
void GfxResize(int width, int height);
// Starts a frame; false means: skip this frame (nothing was started).
bool GfxBeginFrame();
// Renders, takes a pending screenshot, presents and paces to the display.
void GfxEndFrame();

// UI scale: window pixels per design pixel. Values of 0.25 or less set 1.0.
void GfxSetUiScale(float s);
float GfxUiScale();

const GfxFontSet& GfxFonts();

// Texture from an embedded bitmap (102: the background picture). 24-bit
// bitmaps whose bottom-left pixel is magenta get that colour keyed out.
Tex GfxLoadBitmap(int id);
// Texture from 32-bit BGRA pixels, rows top to bottom.
Tex GfxTextureFromBGRA(int width, int height, const void* pixels);
// Releases the texture and zeroes the record.
void GfxReleaseTex(Tex& tex);

// Screenshot at the end of the current frame (24-bit BMP). Clears "done".
void GfxRequestShot(const std::wstring& path);
// The requested screenshot was attempted (saved or failed).
bool GfxShotDone();

}  // namespace dkl
