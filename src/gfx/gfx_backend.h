// What the renderer back-ends (GLFW + OpenGL 3 here, Direct3D 9 on Windows)
// share: the UI context with the launcher's fonts, the UI scale, the
// screenshot request and frame pacing. gfx.cpp holds
// it; the back-end files keep only their window, device and GPU calls.
#pragma once

#include <string>

#include "gfx/gfx.h"

struct ImGuiIO;

namespace dkl::gfx_backend {

constexpr float kBaseFontPx = 14.0f;

struct State {
    bool context = false;  // a UI context exists (windowed or headless)
    bool headless = false;
    float uiScale = 1.0f;
    float fontScale = 1.0f;  // scale the font atlas was rasterised for
    GfxFontSet fonts;
};
extern State g_gfx;

// Creates the UI context with the fonts rasterised for scale.
void StartUiContext(float scale);
// Destroys the UI context (after the back-ends are shut down).
void EndUiContext();

// Re-rasterises the fonts when the UI scale changed since the last frame.
// True when the back-end must upload the font atlas again.
bool RescaleFonts(ImGuiIO& io);
// Mouse positions waiting in the UI library's input queue, from window
// pixels to design coordinates. Each event is scaled once, even when the
// queue hands it to a later frame.
void MouseToDesign(float scale);

// A screenshot is requested and not yet attempted.
bool ShotPending();
// Writes the encoded picture (when ok) and marks the request done.
void FinishShot(bool ok, const std::string& bmp);

// Frame pacing for displays whose present does not wait for the refresh.
void StartPacing(int refreshHz);
void Pace();

}  // namespace dkl::gfx_backend
