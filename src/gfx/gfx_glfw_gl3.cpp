// Graphics layer over GLFW, OpenGL 3 and the UI library's GLFW and OpenGL 3
// back-ends.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "gfx/bitmap.h"
#include "gfx/gfx.h"
#include "gfx/gfx_backend.h"
#include "gfx/glfw_window.h"
#include "util/log.h"

#ifndef GL_FRAMEBUFFER
// These enum values are defined here for headers that declare only older GL.
#define GL_FRAMEBUFFER 0x8D40
#endif
#ifndef GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE
#define GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE 0x8212
#define GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE 0x8213
#define GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE 0x8214
#define GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE 0x8215
#endif

namespace dkl {

using namespace gfx_backend;

namespace {

GLFWwindow* g_window = nullptr;
int g_fbW = 0, g_fbH = 0;
// While false, the renderer back-end has not built its GL objects, so the font texture must not be
// rebuilt by hand.
bool g_rendererReady = false;  // the back-end made its GL objects (first frame)

// Uses the monitor of a full-screen window; otherwise the monitor containing the window's centre,
// and failing that the primary one. A window at (100, 100) sized 800 × 600 has its centre at (500,
// 400). Unknown rates or rates below 20 Hz give 60.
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
    // Loaded at run time because the basic GL header does not declare it; the pointer may be null.
    auto getParam = reinterpret_cast<GetAttachParam>(
        glfwGetProcAddress("glGetFramebufferAttachmentParameteriv"));
    GLint r = 0, g = 0, b = 0, a = 0;
    if (getParam) {
        getParam(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE, &r);
        getParam(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE, &g);
        getParam(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE, &b);
        getParam(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE, &a);
    }
    // Falls back to the older per-channel queries when the getter is missing, raised an error or
    // reported no red bits.
    if (glGetError() != GL_NO_ERROR || r == 0) {
        glGetIntegerv(GL_RED_BITS, &r);
        glGetIntegerv(GL_GREEN_BITS, &g);
        glGetIntegerv(GL_BLUE_BITS, &b);
        glGetIntegerv(GL_ALPHA_BITS, &a);
    }
    // 8/8/8 with alpha 0 or 8 counts as 32; other formats give their sum, such as 5+6+5+0 = 16,
    // which TakeShot refuses.
    if (r == 8 && g == 8 && b == 8 && (a == 0 || a == 8)) return 32;
    return r + g + b + a;
}

// Reads the back buffer after the UI has been drawn and before the swap, so the picture is exactly
// this frame.
void TakeShot() {
    bool ok = false;
    const int bits = BackBufferBits();
    std::string bmp;
    if (bits == 32 && g_fbW > 0 && g_fbH > 0) {
        std::vector<uint8_t> px(size_t(g_fbW) * size_t(g_fbH) * 4);
        glReadBuffer(GL_BACK);
        // With 4-byte pixels, alignment 4 and row length 0 give tightly packed rows of g_fbW × 4
        // bytes, as the pitch passed below assumes.
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glReadPixels(0, 0, g_fbW, g_fbH, GL_BGRA, GL_UNSIGNED_BYTE, px.data());
        // GL's first row is the bottom one, as in the file.
        ok = glGetError() == GL_NO_ERROR &&
             EncodeShotBmp(g_fbW, g_fbH, 32, px.data(), size_t(g_fbW) * 4, true, bmp);
    } else {
        Log("снимок окна: буфер %d бит не поддерживается", bits);
    }
    FinishShot(ok, bmp);
}

}  // namespace

// Refuses while any UI context exists, headless included. Each failing step undoes the earlier
// ones in reverse order, so a false result leaves no context, back-end or window pointer behind.
bool GfxInit(WinWindow* handle) {
    GLFWwindow* window = GlfwWindow(handle);
    if (!window || g_gfx.context) return false;
    glfwMakeContextCurrent(window);
    if (!glfwGetCurrentContext()) return false;
    g_window = window;
    StartUiContext(g_gfx.uiScale);
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) {
        EndUiContext();
        g_window = nullptr;
        return false;
    }
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        ImGui_ImplGlfw_Shutdown();
        EndUiContext();
        g_window = nullptr;
        return false;
    }
    // The first GfxBeginFrame lets the back-end make its objects and upload the atlas itself.
    g_rendererReady = false;
    glfwGetFramebufferSize(window, &g_fbW, &g_fbH);
    // Waits for one refresh per swap; Pace still caps the frame rate where the swap does not wait.
    glfwSwapInterval(1);
    StartPacing(RefreshRateOf(window));
    return true;
}

void GfxShutdown() {
    if (!g_gfx.context) return;
    // A headless context never started the GLFW or OpenGL back-ends, so only the UI context is
    // ended.
    if (!g_gfx.headless) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
    }
    EndUiContext();
    g_window = nullptr;
}

const char* GfxApiName() { return "OpenGL 3"; }

// Only records the size; GfxBeginFrame reads the framebuffer size again every frame.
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
    const float s = g_gfx.uiScale;
    // Before the first frame the back-end uploads the atlas itself.
    if (RescaleFonts(io) && g_rendererReady) {
        // The old font texture is dropped and the re-rasterised atlas uploaded in its place.
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }

    ImGui_ImplOpenGL3_NewFrame();
    g_rendererReady = true;
    ImGui_ImplGlfw_NewFrame();
    // Lay out in design coordinates: the display is the window divided by
    // the scale and the framebuffer scale maps it back to real pixels.
    io.DisplaySize = ImVec2(float(winW) / s, float(winH) / s);
    // With window 1500 × 999 and scale 1.5 the display is 1000 × 666; a 3000 × 1998 framebuffer
    // then gives a framebuffer scale of 3.
    io.DisplayFramebufferScale =
        ImVec2(float(fbW) / io.DisplaySize.x, float(fbH) / io.DisplaySize.y);
    // Runs before ImGui::NewFrame so that queued mouse positions are in design coordinates when
    // the frame consumes them.
    MouseToDesign(s);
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
    // The clear colour is RGB 10, 18, 26, and fills whatever the UI leaves undrawn.
    glClearColor(10 / 255.0f, 18 / 255.0f, 26 / 255.0f, 1.0f);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // Runs before glfwSwapBuffers, while the back buffer still holds the finished frame.
    if (ShotPending()) TakeShot();
    glfwSwapBuffers(g_window);
    Pace();
}

// Leftover GL errors are drained first, so the check after the upload reports only this texture.
// The previous 2D binding is restored afterwards, and the texture's GL name is stored in Tex::id
// as a pointer-sized integer.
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
    // Uploads with GL_BGRA, matching the byte order of BgraImage pixels.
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

void GfxReleaseTex(Tex& tex) {
    // The texture is deleted only while the window and its GL context exist; the record is zeroed
    // either way.
    if (tex.id && g_window) {
        const GLuint name = GLuint(reinterpret_cast<uintptr_t>(tex.id));
        glDeleteTextures(1, &name);
    }
    tex = Tex{};
}

}  // namespace dkl
