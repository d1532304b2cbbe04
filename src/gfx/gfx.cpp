// The part of the graphics layer that does not depend on the renderer: UI
// context and fonts, scale, screenshots and pacing.
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <chrono>
#include <thread>

#include "gfx/bitmap.h"
#include "gfx/fonts.h"
#include "gfx/gfx.h"
#include "gfx/gfx_backend.h"
#include "gfx/resources.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace gfx_backend {

State g_gfx;

namespace {

using Clock = std::chrono::steady_clock;

// The newest input event already moved to design coordinates.
ImU32 g_lastScaledEvent = 0;

std::wstring g_shotPath;
bool g_shotDone = false;

Clock::duration g_framePeriod = std::chrono::microseconds(16667);
Clock::time_point g_lastPresent;

}  // namespace

void StartUiContext(float scale) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // The UI library writes no files of its own.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    AddLauncherFonts(io.Fonts, kBaseFontPx * scale, g_gfx.fonts);
    io.FontGlobalScale = 1.0f / scale;
    g_gfx.context = true;
    g_gfx.headless = false;
    g_gfx.fontScale = scale;
}

void EndUiContext() {
    ImGui::DestroyContext();
    g_lastScaledEvent = 0;
    g_gfx.context = false;
    g_gfx.headless = false;
    g_gfx.fonts = {};
}

bool RescaleFonts(ImGuiIO& io) {
    const float s = g_gfx.uiScale;
    if (s == g_gfx.fontScale) return false;
    // Rasterise the glyphs for the new pixel density.
    g_gfx.fontScale = s;
    RebuildFonts(io.Fonts, kBaseFontPx * s);
    io.FontGlobalScale = 1.0f / s;
    return true;
}

void MouseToDesign(float scale) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (ImGuiInputEvent& e : g.InputEventsQueue) {
        if (e.EventId <= g_lastScaledEvent) continue;
        g_lastScaledEvent = e.EventId;
        if (e.Type != ImGuiInputEventType_MousePos || scale == 1.0f) continue;
        // -FLT_MAX marks a mouse outside the window.
        if (e.MousePos.PosX != -FLT_MAX && e.MousePos.PosY != -FLT_MAX) {
            e.MousePos.PosX /= scale;
            e.MousePos.PosY /= scale;
        }
    }
}

bool ShotPending() {
    return !g_shotPath.empty() && !g_shotDone;
}

void FinishShot(bool ok, const std::string& bmp) {
    if (ok) ok = WriteFileAtomic(g_shotPath, bmp);
    Log("снимок окна %s: %s", Narrow(g_shotPath).c_str(), ok ? "сохранён" : "ошибка");
    g_shotDone = true;
}

void StartPacing(int refreshHz) {
    g_framePeriod = std::chrono::nanoseconds(1000000000LL / refreshHz);
    g_lastPresent = Clock::now();
}

void Pace() {
    // Presenting waits for the refresh on real displays; where it does not
    // (virtual displays, Wine without vsync) a frame never runs faster than
    // the monitor's refresh rate.
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = g_lastPresent + g_framePeriod;
    if (now < due) {
        std::this_thread::sleep_until(due);
        g_lastPresent = due;
    } else {
        g_lastPresent = now;
    }
}

}  // namespace gfx_backend

using gfx_backend::g_gfx;

bool GfxInitHeadless() {
    if (g_gfx.context) return false;
    gfx_backend::StartUiContext(1.0f);
    g_gfx.headless = true;
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
    io.DisplaySize = ImVec2(1000, 666);
    io.DeltaTime = 1.0f / 60.0f;
    return true;
}

void GfxSetUiScale(float s) {
    g_gfx.uiScale = s <= 0.25f ? 1.0f : s;
}

float GfxUiScale() {
    return g_gfx.uiScale;
}

const GfxFontSet& GfxFonts() {
    return g_gfx.fonts;
}

Tex GfxLoadBitmap(int id) {
    BgraImage img;
    if (!DecodeBmpFile(EmbeddedResource(id), img)) {
        Log("картинка %d: не удалось прочитать", id);
        return {};
    }
    return GfxTextureFromBGRA(img.w, img.h, img.px.data());
}

void GfxRequestShot(const std::wstring& path) {
    gfx_backend::g_shotPath = path;
    gfx_backend::g_shotDone = false;
}

bool GfxShotDone() {
    return gfx_backend::g_shotDone;
}

}  // namespace dkl
