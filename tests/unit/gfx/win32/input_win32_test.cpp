// The Windows window with Direct3D 9 and the UI library's Win32 back-end:
// mouse input that reaches the window procedure between two frames.
#include <windows.h>

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <functional>

#include "gfx/gfx.h"
#include "gfx/win32_window.h"
#include "gfx/window.h"

namespace dkl {
namespace {

class Input : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(WinPlatformInit());
        GfxSetUiScale(1.5f);
        ASSERT_TRUE(WinCreate(1500, 999, 0, 0));
        ASSERT_TRUE(GfxInit(WinHandle()));
        WinShow(WinShowMode::Normal);
        WinFocus();
        // Counted in frames, not time: the back-end reads the mouse only
        // for the window in the foreground, and a window of the UI library
        // takes presses from its third frame on.
        for (int i = 0; i < 300 && (i < 3 || GetForegroundWindow() != Hwnd()); ++i) Frame([] {});
        ASSERT_EQ(GetForegroundWindow(), Hwnd());
    }
    void TearDown() override {
        GfxShutdown();
        WinDestroy();
        GfxSetUiScale(1.0f);
    }

    static HWND Hwnd() { return Win32Window(WinHandle()); }

    static void Frame(const std::function<void()>& body) {
        WinPollEvents();
        if (!GfxBeginFrame()) return;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##root", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                         ImGuiWindowFlags_NoMove);
        body();
        ImGui::End();
        GfxEndFrame();
    }

    // Posts the messages of a mouse at client pixel (x, y), the real
    // cursor put there too (the back-end asks where it is when the window
    // has seen no movement).
    static void Post(UINT msg, WPARAM w, int x, int y) {
        POINT p{x, y};
        ClientToScreen(Hwnd(), &p);
        SetCursorPos(p.x, p.y);
        PostMessageW(Hwnd(), msg, w, MAKELPARAM(x, y));
    }
};

// A tap (touchpad tap-to-click, a fast mouse): button down and up posted
// back to back, handled in one message pump before the next frame. The
// press and the release each get a frame of their own, so the button is
// clicked; at the UI scale the pointer arrives in design coordinates.
TEST_F(Input, TapBetweenFramesActivatesTheButton) {
    for (int tap = 0; tap < 3; ++tap) {
        Post(WM_MOUSEMOVE, 0, 900, 600);  // design (600, 400)
        Post(WM_LBUTTONDOWN, MK_LBUTTON, 900, 600);
        Post(WM_LBUTTONUP, 0, 900, 600);
        int clicks = 0;
        ImVec2 mouse;
        for (int frame = 0; frame < 30 && clicks == 0; ++frame) {
            Frame([&] {
                mouse = ImGui::GetIO().MousePos;
                ImGui::SetCursorScreenPos(ImVec2(550, 380));
                if (ImGui::InvisibleButton("##tap", ImVec2(100, 40))) ++clicks;
            });
        }
        // And nothing more after it.
        for (int frame = 0; frame < 3; ++frame) {
            Frame([&] {
                ImGui::SetCursorScreenPos(ImVec2(550, 380));
                if (ImGui::InvisibleButton("##tap", ImVec2(100, 40))) ++clicks;
            });
        }
        EXPECT_EQ(clicks, 1) << "tap " << tap;
        EXPECT_NEAR(mouse.x, 600, 0.5) << "tap " << tap;
        EXPECT_NEAR(mouse.y, 400, 0.5) << "tap " << tap;
    }
}

}  // namespace
}  // namespace dkl
