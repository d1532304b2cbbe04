// Graphics layer over Direct3D 9 and the UI library's Win32 and Direct3D 9
// back-ends.
#include <d3d9.h>
#include <windows.h>

#include <backends/imgui_impl_dx9.h>
#include <backends/imgui_impl_win32.h>
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "gfx/bitmap.h"
#include "gfx/gfx.h"
#include "gfx/gfx_backend.h"
#include "gfx/win32_window.h"
#include "util/log.h"

// The Win32 back-end's message handler, which GfxWndProcHandler forwards to.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND, UINT, WPARAM, LPARAM);

namespace dkl {

using namespace gfx_backend;

namespace {

IDirect3D9* g_d3d = nullptr;
IDirect3DDevice9* g_device = nullptr;
D3DPRESENT_PARAMETERS g_pp{};
// Set when Present reports a lost device; the next GfxBeginFrame tries to recover it.
bool g_deviceLost = false;

HWND g_window = nullptr;
// Both back-ends are up; until then GfxWndProcHandler forwards nothing.
bool g_backends = false;  // the Win32 and Direct3D 9 back-ends are up

// Releases the device before the Direct3D object it was made from.
void ReleaseDevice() {
    if (g_device) g_device->Release();
    if (g_d3d) g_d3d->Release();
    g_device = nullptr;
    g_d3d = nullptr;
}

// Zero back buffer sizes take the window's client size, and D3DFMT_UNKNOWN in windowed mode takes
// the desktop format. Tries hardware vertex processing first, then software.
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
        // The pointer is cleared first, so ReleaseDevice releases only the Direct3D object.
        g_device = nullptr;
        ReleaseDevice();
        return false;
    }
    return true;
}

// Resets the device with the stored parameters, rebuilding the back-end's
// objects around it.
void ResetDevice() {
    // The back-end's device objects are released before Reset, and they are made again only when
    // Reset was not rejected.
    ImGui_ImplDX9_InvalidateDeviceObjects();
    const HRESULT hr = g_device->Reset(&g_pp);
    if (hr == D3DERR_INVALIDCALL) {
        Log("Direct3D 9: сброс устройства отклонён");
        return;
    }
    ImGui_ImplDX9_CreateDeviceObjects();
}

// The back buffer cannot be locked, so it is copied into a system-memory surface with
// GetRenderTargetData and that copy is locked. Only the two 8-bit formats whose bytes lie as B, G,
// R, A or B, G, R, X are encoded; rows run top-down, so bottomUp is false.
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
                // Uses the locked pitch, which can be wider than width × 4.
                ok = EncodeShotBmp(int(desc.Width), int(desc.Height), 32,
                                   static_cast<const uint8_t*>(lr.pBits), size_t(lr.Pitch), false,
                                   bmp);
                copy->UnlockRect();
            }
        }
    }
    if (copy) copy->Release();
    if (back) back->Release();
    FinishShot(ok, bmp);
}

// The back-end draws in the display's coordinates: with a UI scale the
// design-space draw data is stretched to window pixels here.
void ScaleDrawData(ImDrawData* dd, float s) {
    // Scales vertices, clip rectangles and the display rectangle alike so clipping keeps matching
    // the geometry. At s = 1.5 a vertex at design (100, 50) lands at (150, 75).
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
    // Returns 0 while the back-ends are not up, for messages that arrive before GfxInit finishes
    // or after shutdown.
    if (!g_backends) return 0;
    return ImGui_ImplWin32_WndProcHandler(window, message, wParam, lParam);
}

// Refuses while any UI context exists. Builds the device, the UI context and then both back-ends;
// each failure undoes the earlier steps in reverse order.
bool GfxInit(WinWindow* handle) {
    HWND window = Win32Window(handle);
    if (!window || g_gfx.context) return false;
    if (!CreateDevice(window)) return false;
    g_window = window;
    StartUiContext(g_gfx.uiScale);
    if (!ImGui_ImplWin32_Init(window)) {
        EndUiContext();
        g_window = nullptr;
        ReleaseDevice();
        return false;
    }
    if (!ImGui_ImplDX9_Init(g_device)) {
        ImGui_ImplWin32_Shutdown();
        EndUiContext();
        g_window = nullptr;
        ReleaseDevice();
        return false;
    }
    g_backends = true;
    g_deviceLost = false;
    StartPacing(WinRefreshRate());
    return true;
}

void GfxShutdown() {
    if (!g_gfx.context) return;
    if (g_backends) {
        ImGui_ImplDX9_Shutdown();
        ImGui_ImplWin32_Shutdown();
        g_backends = false;
    }
    EndUiContext();
    ReleaseDevice();
    g_window = nullptr;
}

const char* GfxApiName() {
    return "Direct3D 9";
}

void GfxResize(int width, int height) {
    if (!g_device || width <= 0 || height <= 0) return;
    g_pp.BackBufferWidth = UINT(width);
    g_pp.BackBufferHeight = UINT(height);
    // Every size change resets the device with the new back buffer size.
    ResetDevice();
}

bool GfxBeginFrame() {
    if (!g_device) return false;
    if (g_deviceLost) {
        const HRESULT hr = g_device->TestCooperativeLevel();
        // A device that is still lost cannot be reset yet: the frame is skipped after a short
        // wait.
        if (hr == D3DERR_DEVICELOST) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        }
        if (hr == D3DERR_DEVICENOTRESET) {
            // Both branches reset with the stored parameters; any other result of the test,
            // success included, just clears the flag.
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
    const float s = g_gfx.uiScale;
    // The back-end uploads the font atlas while making its device objects, so rebuilding those
    // re-uploads the re-rasterised glyphs.
    if (RescaleFonts(io)) {
        // The back-end uploads the atlas again with its device objects.
        ImGui_ImplDX9_InvalidateDeviceObjects();
        ImGui_ImplDX9_CreateDeviceObjects();
    }

    ImGui_ImplDX9_NewFrame();
    ImGui_ImplWin32_NewFrame();
    // The Win32 back-end sets DisplaySize from the client area, which is zero while minimised.
    if (io.DisplaySize.x <= 0 || io.DisplaySize.y <= 0) {
        // Nothing to draw into (minimised): wait a little.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    }
    // Lay out in design coordinates; GfxEndFrame stretches the result.
    io.DisplayFramebufferScale = ImVec2(s, s);
    // With a 1500 × 999 client area and scale 1.5 the UI lays out in 1000 × 666.
    if (s != 1.0f) io.DisplaySize = ImVec2(io.DisplaySize.x / s, io.DisplaySize.y / s);
    MouseToDesign(s);
    ImGui::NewFrame();
    return true;
}

void GfxEndFrame() {
    if (!g_device) return;
    // Ends the UI frame first; Render runs inside the scene so its draw data is used right away.
    ImGui::EndFrame();
    g_device->SetRenderState(D3DRS_ZENABLE, FALSE);
    g_device->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    g_device->SetRenderState(D3DRS_SCISSORTESTENABLE, FALSE);
    g_device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, D3DCOLOR_RGBA(10, 18, 26, 255),
                    1.0f, 0);
    if (SUCCEEDED(g_device->BeginScene())) {
        ImGui::Render();
        ImDrawData* dd = ImGui::GetDrawData();
        // The DX9 back-end draws in display coordinates, so the design-space data is stretched to
        // window pixels first.
        if (g_gfx.uiScale != 1.0f) ScaleDrawData(dd, g_gfx.uiScale);
        ImGui_ImplDX9_RenderDrawData(dd);
        g_device->EndScene();
    }
    // The shot runs after EndScene and before Present, while the back buffer holds this frame.
    if (ShotPending()) TakeShot();
    const HRESULT hr = g_device->Present(nullptr, nullptr, nullptr, nullptr);
    if (hr == D3DERR_DEVICELOST) g_deviceLost = true;
    Pace();
}

// The texture is made in the managed pool, so it survives device resets. Rows are copied one at a
// time because the locked pitch can exceed width × 4, and A8R8G8B8 lies in memory as B, G, R, A,
// like the source.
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

void GfxReleaseTex(Tex& tex) {
    // The texture is released only while the device exists; the record is zeroed either way.
    if (tex.id && g_device) static_cast<IDirect3DTexture9*>(tex.id)->Release();
    tex = Tex{};
}

}  // namespace dkl
