// Graphics layer over Direct3D 9 and the UI library's Win32 and Direct3D 9
// back-ends.
#include <d3d9.h>
#include <windows.h>

#include <backends/imgui_impl_dx9.h>
#include <backends/imgui_impl_win32.h>
#include <imgui.h>

#include <cfloat>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "gfx/bitmap.h"
#include "gfx/fonts.h"
#include "gfx/gfx.h"
#include "gfx/resources.h"
#include "gfx/win32_window.h"
#include "util/files.h"
#include "util/log.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND, UINT, WPARAM, LPARAM);

namespace dkl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr float kBaseFontPx = 14.0f;

IDirect3D9* g_d3d = nullptr;
IDirect3DDevice9* g_device = nullptr;
D3DPRESENT_PARAMETERS g_pp{};
bool g_deviceLost = false;

HWND g_window = nullptr;
bool g_context = false;  // a UI context exists (windowed or headless)
bool g_headless = false;
bool g_backends = false;  // the Win32 and Direct3D 9 back-ends are up
float g_uiScale = 1.0f;
float g_fontScale = 1.0f;  // scale the font atlas was rasterised for
GfxFontSet g_fonts;

std::wstring g_shotPath;
bool g_shotDone = false;

Clock::duration g_framePeriod = std::chrono::microseconds(16667);
Clock::time_point g_lastPresent;

// The UI library of this version reads key state once per frame, so a key
// pressed and released between two frames (a quick tap, or scripted input)
// would never be seen. Such taps are held down for one frame.
constexpr int kKeys = 256;
bool g_down[kKeys];
bool g_pressedSinceFrame[kKeys];
bool g_tapped[kKeys];
bool g_holdingTap[kKeys];

void NoteKey(UINT msg, WPARAM key) {
    if (key >= WPARAM(kKeys)) return;
    if (msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) {
        g_down[key] = true;
        g_pressedSinceFrame[key] = true;
    } else if (msg == WM_KEYUP || msg == WM_SYSKEYUP) {
        g_down[key] = false;
        if (g_pressedSinceFrame[key]) g_tapped[key] = true;
    }
}

void ApplyKeyTaps(ImGuiIO& io) {
    for (int k = 0; k < kKeys; ++k) {
        if (g_holdingTap[k]) {
            g_holdingTap[k] = false;
            if (!g_down[k]) io.KeysDown[k] = false;
        }
        if (g_tapped[k]) {
            g_tapped[k] = false;
            io.KeysDown[k] = true;
            g_holdingTap[k] = true;
        }
        g_pressedSinceFrame[k] = false;
    }
}

void SetupContext(float fontPx) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // The UI library writes no files of its own.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    AddLauncherFonts(io.Fonts, fontPx, g_fonts);
    g_context = true;
}

void ReleaseDevice() {
    if (g_device) g_device->Release();
    if (g_d3d) g_d3d->Release();
    g_device = nullptr;
    g_d3d = nullptr;
}

bool CreateDevice(HWND window) {
    g_d3d = Direct3DCreate9(D3D_SDK_VERSION);
    if (!g_d3d) {
        Log("Direct3D 9 недоступен");
        return false;
    }
    g_pp = D3DPRESENT_PARAMETERS{};
    g_pp.BackBufferWidth = 0;  // the window's client size
    g_pp.BackBufferHeight = 0;
    g_pp.BackBufferFormat = D3DFMT_UNKNOWN;  // the desktop's format
    g_pp.BackBufferCount = 1;
    g_pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    g_pp.hDeviceWindow = window;
    g_pp.Windowed = TRUE;
    g_pp.EnableAutoDepthStencil = TRUE;
    g_pp.AutoDepthStencilFormat = D3DFMT_D16;
    g_pp.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
    HRESULT hr = g_d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                     D3DCREATE_HARDWARE_VERTEXPROCESSING, &g_pp, &g_device);
    if (FAILED(hr)) {
        hr = g_d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                                 D3DCREATE_SOFTWARE_VERTEXPROCESSING, &g_pp, &g_device);
    }
    if (FAILED(hr)) {
        Log("устройство Direct3D 9 не создано (0x%08lx)", static_cast<unsigned long>(hr));
        g_device = nullptr;
        ReleaseDevice();
        return false;
    }
    return true;
}

// Resets the device with the stored parameters, rebuilding the back-end's
// objects around it.
void ResetDevice() {
    ImGui_ImplDX9_InvalidateDeviceObjects();
    const HRESULT hr = g_device->Reset(&g_pp);
    if (hr == D3DERR_INVALIDCALL) {
        Log("Direct3D 9: сброс устройства отклонён");
        return;
    }
    ImGui_ImplDX9_CreateDeviceObjects();
}

void TakeShot() {
    bool ok = false;
    std::string bmp;
    IDirect3DSurface9* back = nullptr;
    IDirect3DSurface9* copy = nullptr;
    D3DSURFACE_DESC desc{};
    if (SUCCEEDED(g_device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back)) &&
        SUCCEEDED(back->GetDesc(&desc))) {
        if (desc.Format != D3DFMT_A8R8G8B8 && desc.Format != D3DFMT_X8R8G8B8) {
            Log("снимок окна: формат буфера %d не поддерживается", int(desc.Format));
        } else if (SUCCEEDED(g_device->CreateOffscreenPlainSurface(
                       desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM, &copy, nullptr)) &&
                   SUCCEEDED(g_device->GetRenderTargetData(back, copy))) {
            D3DLOCKED_RECT lr{};
            if (SUCCEEDED(copy->LockRect(&lr, nullptr, D3DLOCK_READONLY))) {
                ok = EncodeShotBmp(int(desc.Width), int(desc.Height), 32,
                                   static_cast<const uint8_t*>(lr.pBits), size_t(lr.Pitch), false,
                                   bmp);
                copy->UnlockRect();
            }
        }
    }
    if (copy) copy->Release();
    if (back) back->Release();
    if (ok) ok = WriteFileAtomic(g_shotPath, bmp);
    Log("снимок окна %s: %s", Narrow(g_shotPath).c_str(), ok ? "сохранён" : "ошибка");
    g_shotDone = true;
}

// Presenting waits for the refresh on real displays; where it does not
// (virtual displays, Wine without vsync) the frame never runs faster than
// the monitor's refresh rate.
void Pace() {
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = g_lastPresent + g_framePeriod;
    if (now < due) {
        std::this_thread::sleep_until(due);
        g_lastPresent = due;
    } else {
        g_lastPresent = now;
    }
}

// The back-end draws in the display's coordinates: with a UI scale the
// design-space draw data is stretched to window pixels here.
void ScaleDrawData(ImDrawData* dd, float s) {
    for (int n = 0; n < dd->CmdListsCount; ++n) {
        ImDrawList* list = dd->CmdLists[n];
        for (ImDrawVert& v : list->VtxBuffer) {
            v.pos.x *= s;
            v.pos.y *= s;
        }
        for (ImDrawCmd& c : list->CmdBuffer) {
            c.ClipRect.x *= s;
            c.ClipRect.y *= s;
            c.ClipRect.z *= s;
            c.ClipRect.w *= s;
        }
    }
    dd->DisplayPos.x *= s;
    dd->DisplayPos.y *= s;
    dd->DisplaySize.x *= s;
    dd->DisplaySize.y *= s;
}

}  // namespace

LRESULT GfxWndProcHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!g_backends) return 0;
    NoteKey(message, wParam);
    return ImGui_ImplWin32_WndProcHandler(window, message, wParam, lParam);
}

bool GfxInit(WinWindow* handle) {
    HWND window = Win32Window(handle);
    if (!window || g_context) return false;
    if (!CreateDevice(window)) return false;
    g_window = window;
    g_headless = false;
    g_fontScale = g_uiScale;
    SetupContext(kBaseFontPx * g_fontScale);
    ImGui::GetIO().FontGlobalScale = 1.0f / g_fontScale;
    if (!ImGui_ImplWin32_Init(window)) {
        ImGui::DestroyContext();
        g_context = false;
        g_window = nullptr;
        ReleaseDevice();
        return false;
    }
    if (!ImGui_ImplDX9_Init(g_device)) {
        ImGui_ImplWin32_Shutdown();
        ImGui::DestroyContext();
        g_context = false;
        g_window = nullptr;
        ReleaseDevice();
        return false;
    }
    g_backends = true;
    g_deviceLost = false;
    std::memset(g_down, 0, sizeof(g_down));
    g_framePeriod = std::chrono::nanoseconds(1000000000LL / WinRefreshRate());
    g_lastPresent = Clock::now();
    return true;
}

bool GfxInitHeadless() {
    if (g_context) return false;
    g_headless = true;
    g_window = nullptr;
    g_fontScale = 1.0f;
    SetupContext(kBaseFontPx);
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
    io.DisplaySize = ImVec2(1000, 666);
    io.DeltaTime = 1.0f / 60.0f;
    return true;
}

void GfxShutdown() {
    if (!g_context) return;
    if (g_backends) {
        ImGui_ImplDX9_Shutdown();
        ImGui_ImplWin32_Shutdown();
        g_backends = false;
    }
    ImGui::DestroyContext();
    ReleaseDevice();
    g_context = false;
    g_headless = false;
    g_window = nullptr;
    g_fonts = {};
}

const char* GfxApiName() {
    return "Direct3D 9";
}

void GfxResize(int width, int height) {
    if (!g_device || width <= 0 || height <= 0) return;
    g_pp.BackBufferWidth = UINT(width);
    g_pp.BackBufferHeight = UINT(height);
    ResetDevice();
}

bool GfxBeginFrame() {
    if (!g_device) return false;
    if (g_deviceLost) {
        const HRESULT hr = g_device->TestCooperativeLevel();
        if (hr == D3DERR_DEVICELOST) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        }
        if (hr == D3DERR_DEVICENOTRESET) {
            if (g_pp.BackBufferWidth > 0 && g_pp.BackBufferHeight > 0) {
                ResetDevice();
            } else {
                ImGui_ImplDX9_InvalidateDeviceObjects();
                if (g_device->Reset(&g_pp) != D3DERR_INVALIDCALL)
                    ImGui_ImplDX9_CreateDeviceObjects();
            }
        }
        g_deviceLost = false;
    }

    ImGuiIO& io = ImGui::GetIO();
    const float s = g_uiScale;
    if (s != g_fontScale) {
        // Rasterise the glyphs for the new pixel density; the back-end
        // uploads the atlas again with its device objects.
        g_fontScale = s;
        RebuildFonts(io.Fonts, kBaseFontPx * s);
        ImGui_ImplDX9_InvalidateDeviceObjects();
        ImGui_ImplDX9_CreateDeviceObjects();
        io.FontGlobalScale = 1.0f / s;
    }

    ImGui_ImplDX9_NewFrame();
    ImGui_ImplWin32_NewFrame();
    ApplyKeyTaps(io);
    if (io.DisplaySize.x <= 0 || io.DisplaySize.y <= 0) {
        // Nothing to draw into (minimised): wait a little.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    }
    // Lay out in design coordinates; GfxEndFrame stretches the result.
    io.DisplayFramebufferScale = ImVec2(s, s);
    if (s != 1.0f) {
        io.DisplaySize = ImVec2(io.DisplaySize.x / s, io.DisplaySize.y / s);
        if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX) {
            io.MousePos.x /= s;
            io.MousePos.y /= s;
        }
    }
    ImGui::NewFrame();
    return true;
}

void GfxEndFrame() {
    if (!g_device) return;
    ImGui::EndFrame();
    g_device->SetRenderState(D3DRS_ZENABLE, FALSE);
    g_device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    g_device->SetRenderState(D3DRS_SCISSORTESTENABLE, FALSE);
    g_device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, D3DCOLOR_RGBA(10, 18, 26, 255),
                    1.0f, 0);
    if (SUCCEEDED(g_device->BeginScene())) {
        ImGui::Render();
        ImDrawData* dd = ImGui::GetDrawData();
        if (g_uiScale != 1.0f) ScaleDrawData(dd, g_uiScale);
        ImGui_ImplDX9_RenderDrawData(dd);
        g_device->EndScene();
    }
    if (!g_shotPath.empty() && !g_shotDone) TakeShot();
    const HRESULT hr = g_device->Present(nullptr, nullptr, nullptr, nullptr);
    if (hr == D3DERR_DEVICELOST) g_deviceLost = true;
    Pace();
}

void GfxSetUiScale(float s) {
    g_uiScale = s <= 0.25f ? 1.0f : s;
}

float GfxUiScale() {
    return g_uiScale;
}

const GfxFontSet& GfxFonts() {
    return g_fonts;
}

Tex GfxTextureFromBGRA(int width, int height, const void* pixels) {
    Tex t;
    if (!g_device || width <= 0 || height <= 0 || !pixels) return t;
    IDirect3DTexture9* tex = nullptr;
    if (FAILED(g_device->CreateTexture(UINT(width), UINT(height), 1, 0, D3DFMT_A8R8G8B8,
                                       D3DPOOL_MANAGED, &tex, nullptr))) {
        return t;
    }
    D3DLOCKED_RECT lr{};
    if (FAILED(tex->LockRect(0, &lr, nullptr, 0))) {
        tex->Release();
        return t;
    }
    const auto* src = static_cast<const uint8_t*>(pixels);
    auto* dst = static_cast<uint8_t*>(lr.pBits);
    for (int y = 0; y < height; ++y)
        std::memcpy(dst + size_t(y) * size_t(lr.Pitch), src + size_t(y) * size_t(width) * 4,
                    size_t(width) * 4);
    tex->UnlockRect(0);
    t.id = tex;
    t.w = width;
    t.h = height;
    return t;
}

Tex GfxLoadBitmap(int id) {
    BgraImage img;
    if (!DecodeBmpFile(EmbeddedResource(id), img)) {
        Log("картинка %d: не удалось прочитать", id);
        return {};
    }
    return GfxTextureFromBGRA(img.w, img.h, img.px.data());
}

void GfxReleaseTex(Tex& tex) {
    if (tex.id && g_device) static_cast<IDirect3DTexture9*>(tex.id)->Release();
    tex = Tex{};
}

void GfxRequestShot(const std::wstring& path) {
    g_shotPath = path;
    g_shotDone = false;
}

bool GfxShotDone() {
    return g_shotDone;
}

}  // namespace dkl
