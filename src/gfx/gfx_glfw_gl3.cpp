// Graphics layer over GLFW, OpenGL 3 and the UI library's GLFW and OpenGL 3
// back-ends.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "gfx/bitmap.h"
#include "gfx/fonts.h"
#include "gfx/gfx.h"
#include "gfx/glfw_window.h"
#include "gfx/resources.h"
#include "util/files.h"
#include "util/log.h"

#ifndef GL_FRAMEBUFFER
#define GL_FRAMEBUFFER 0x8D40
#endif
#ifndef GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE
#define GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE 0x8212
#define GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE 0x8213
#define GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE 0x8214
#define GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE 0x8215
#endif

namespace dkl {
namespace {

using Clock = std::chrono::steady_clock;

// The UI library of this version reads key state once per frame, so a key
// pressed and released between two frames (a quick tap, or scripted input)
// would never be seen. Such taps are held down for one frame.
constexpr int kKeys = 512;
bool g_pressedSinceFrame[kKeys];
bool g_tapped[kKeys];
bool g_holdingTap[kKeys];

void OnKeyForTaps(GLFWwindow*, int key, int, int action, int) {
    if (key < 0 || key >= kKeys) return;
    if (action == GLFW_PRESS) g_pressedSinceFrame[key] = true;
    if (action == GLFW_RELEASE && g_pressedSinceFrame[key]) g_tapped[key] = true;
}

void ApplyKeyTaps(ImGuiIO& io, GLFWwindow* window) {
    for (int k = 0; k < kKeys; ++k) {
        if (g_holdingTap[k]) {
            g_holdingTap[k] = false;
            if (glfwGetKey(window, k) != GLFW_PRESS) io.KeysDown[k] = false;
        }
        if (g_tapped[k]) {
            g_tapped[k] = false;
            io.KeysDown[k] = true;
            g_holdingTap[k] = true;
        }
        g_pressedSinceFrame[k] = false;
    }
}

constexpr float kBaseFontPx = 14.0f;

GLFWwindow* g_window = nullptr;
bool g_context = false;  // a UI context exists (windowed or headless)
bool g_headless = false;
float g_uiScale = 1.0f;
float g_fontScale = 1.0f;  // scale the font atlas was rasterised for
GfxFontSet g_fonts;
int g_fbW = 0, g_fbH = 0;
bool g_rendererReady = false;  // the back-end made its GL objects (first frame)

std::wstring g_shotPath;
bool g_shotDone = false;

Clock::duration g_framePeriod = std::chrono::microseconds(16667);
Clock::time_point g_lastPresent;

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

int RefreshRateOf(GLFWwindow* w) {
    GLFWmonitor* mon = glfwGetWindowMonitor(w);
    if (!mon) {
        int wx = 0, wy = 0, ww = 0, wh = 0;
        glfwGetWindowPos(w, &wx, &wy);
        glfwGetWindowSize(w, &ww, &wh);
        int count = 0;
        GLFWmonitor** mons = glfwGetMonitors(&count);
        for (int i = 0; i < count && !mon; ++i) {
            int mx = 0, my = 0;
            glfwGetMonitorPos(mons[i], &mx, &my);
            const GLFWvidmode* m = glfwGetVideoMode(mons[i]);
            const int cx = wx + ww / 2, cy = wy + wh / 2;
            if (m && cx >= mx && cy >= my && cx < mx + m->width && cy < my + m->height)
                mon = mons[i];
        }
        if (!mon) mon = glfwGetPrimaryMonitor();
    }
    const GLFWvidmode* mode = mon ? glfwGetVideoMode(mon) : nullptr;
    return mode && mode->refreshRate >= 20 ? mode->refreshRate : 60;
}

// Colour depth of the window's back buffer in bits per pixel; 32 for the
// 8-bit-per-channel formats (with or without alpha).
int BackBufferBits() {
    using GetAttachParam = void (*)(GLenum, GLenum, GLenum, GLint*);
    auto getParam = reinterpret_cast<GetAttachParam>(
        glfwGetProcAddress("glGetFramebufferAttachmentParameteriv"));
    GLint r = 0, g = 0, b = 0, a = 0;
    if (getParam) {
        getParam(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE, &r);
        getParam(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE, &g);
        getParam(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE, &b);
        getParam(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE, &a);
    }
    if (glGetError() != GL_NO_ERROR || r == 0) {
        glGetIntegerv(GL_RED_BITS, &r);
        glGetIntegerv(GL_GREEN_BITS, &g);
        glGetIntegerv(GL_BLUE_BITS, &b);
        glGetIntegerv(GL_ALPHA_BITS, &a);
    }
    if (r == 8 && g == 8 && b == 8 && (a == 0 || a == 8)) return 32;
    return r + g + b + a;
}

void TakeShot() {
    bool ok = false;
    const int bits = BackBufferBits();
    std::string bmp;
    if (bits == 32 && g_fbW > 0 && g_fbH > 0) {
        std::vector<uint8_t> px(size_t(g_fbW) * size_t(g_fbH) * 4);
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glReadPixels(0, 0, g_fbW, g_fbH, GL_BGRA, GL_UNSIGNED_BYTE, px.data());
        // GL's first row is the bottom one, as in the file.
        ok = glGetError() == GL_NO_ERROR &&
             EncodeShotBmp(g_fbW, g_fbH, 32, px.data(), size_t(g_fbW) * 4, true, bmp);
    } else {
        Log("снимок окна: буфер %d бит не поддерживается", bits);
    }
    if (ok) ok = WriteFileAtomic(g_shotPath, bmp);
    Log("снимок окна %s: %s", Narrow(g_shotPath).c_str(), ok ? "сохранён" : "ошибка");
    g_shotDone = true;
}

void Pace() {
    // Swaps do not wait for the refresh everywhere (virtual displays):
    // never run faster than the monitor's refresh rate.
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = g_lastPresent + g_framePeriod;
    if (now < due) {
        std::this_thread::sleep_until(due);
        g_lastPresent = due;
    } else {
        g_lastPresent = now;
    }
}

}  // namespace

bool GfxInit(WinWindow* handle) {
    GLFWwindow* window = GlfwWindow(handle);
    if (!window || g_context) return false;
    glfwMakeContextCurrent(window);
    if (!glfwGetCurrentContext()) return false;
    g_window = window;
    g_headless = false;
    g_fontScale = g_uiScale;
    SetupContext(kBaseFontPx * g_fontScale);
    ImGui::GetIO().FontGlobalScale = 1.0f / g_fontScale;
    // Installed first: the back-end chains to it before it updates the keys.
    glfwSetKeyCallback(window, OnKeyForTaps);
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) {
        ImGui::DestroyContext();
        g_context = false;
        g_window = nullptr;
        return false;
    }
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        g_context = false;
        g_window = nullptr;
        return false;
    }
    g_rendererReady = false;
    glfwGetFramebufferSize(window, &g_fbW, &g_fbH);
    glfwSwapInterval(1);
    g_framePeriod = std::chrono::nanoseconds(1000000000LL / RefreshRateOf(window));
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
    if (!g_headless) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
    }
    ImGui::DestroyContext();
    g_context = false;
    g_headless = false;
    g_window = nullptr;
    g_fonts = {};
}

const char* GfxApiName() { return "OpenGL 3"; }

void GfxResize(int width, int height) {
    if (!g_window || width <= 0 || height <= 0) return;
    g_fbW = width;
    g_fbH = height;
}

bool GfxBeginFrame() {
    if (!g_window) return false;
    int fbW = 0, fbH = 0, winW = 0, winH = 0;
    glfwGetFramebufferSize(g_window, &fbW, &fbH);
    glfwGetWindowSize(g_window, &winW, &winH);
    if (fbW <= 0 || fbH <= 0 || winW <= 0 || winH <= 0) {
        // Nothing to draw into (minimised on some systems): wait a little.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
    }
    g_fbW = fbW;
    g_fbH = fbH;

    ImGuiIO& io = ImGui::GetIO();
    const float s = g_uiScale;
    if (s != g_fontScale) {
        // Rasterise the glyphs for the new pixel density.
        g_fontScale = s;
        RebuildFonts(io.Fonts, kBaseFontPx * s);
        // Before the first frame the back-end uploads the atlas itself.
        if (g_rendererReady) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
        }
        io.FontGlobalScale = 1.0f / s;
    }

    ImGui_ImplOpenGL3_NewFrame();
    g_rendererReady = true;
    ImGui_ImplGlfw_NewFrame();
    ApplyKeyTaps(io, g_window);
    // Lay out in design coordinates: the display is the window divided by
    // the scale and the framebuffer scale maps it back to real pixels.
    io.DisplaySize = ImVec2(float(winW) / s, float(winH) / s);
    io.DisplayFramebufferScale =
        ImVec2(float(fbW) / io.DisplaySize.x, float(fbH) / io.DisplaySize.y);
    if (s != 1.0f && io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX) {
        io.MousePos.x /= s;
        io.MousePos.y /= s;
    }
    ImGui::NewFrame();
    return true;
}

void GfxEndFrame() {
    if (!g_window) return;
    ImGui::Render();
    glViewport(0, 0, g_fbW, g_fbH);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(10 / 255.0f, 18 / 255.0f, 26 / 255.0f, 1.0f);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (!g_shotPath.empty() && !g_shotDone) TakeShot();
    glfwSwapBuffers(g_window);
    Pace();
}

void GfxSetUiScale(float s) { g_uiScale = s <= 0.25f ? 1.0f : s; }

float GfxUiScale() { return g_uiScale; }

const GfxFontSet& GfxFonts() { return g_fonts; }

Tex GfxTextureFromBGRA(int width, int height, const void* pixels) {
    Tex t;
    if (!g_window || width <= 0 || height <= 0 || !pixels) return t;
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint prev = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev);
    GLuint name = 0;
    glGenTextures(1, &name);
    if (!name) return t;
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    const bool ok = glGetError() == GL_NO_ERROR;
    glBindTexture(GL_TEXTURE_2D, GLuint(prev));
    if (!ok) {
        glDeleteTextures(1, &name);
        return t;
    }
    t.id = reinterpret_cast<void*>(static_cast<uintptr_t>(name));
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
    if (tex.id && g_window) {
        const GLuint name = GLuint(reinterpret_cast<uintptr_t>(tex.id));
        glDeleteTextures(1, &name);
    }
    tex = Tex{};
}

void GfxRequestShot(const std::wstring& path) {
    g_shotPath = path;
    g_shotDone = false;
}

bool GfxShotDone() { return g_shotDone; }

}  // namespace dkl
