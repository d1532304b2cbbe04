// A real window on a real (virtual) display: frames drawn with the kit at a
// UI scale, read back through the screenshot file.
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Status
#undef Bool

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "gfx/bitmap.h"
#include "gfx/gfx.h"
#include "gfx/glfw_window.h"
#include "gfx/resources.h"
#include "gfx/window.h"
#include "support/test_support.h"
#include "support/xvfb_display.h"
#include "ui/kit.h"
#include "util/log.h"

namespace dkl {
namespace {

class Window : public ::testing::Test {
protected:
    // One display for the whole run: the window system connection lives as
    // long as the process.
    static void SetUpTestSuite() { display = new test::XDisplay(); }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(display->ok()) << display->error();
        LogInit(dir.path());
        ASSERT_TRUE(WinPlatformInit());
    }
    void TearDown() override {
        GfxShutdown();
        WinDestroy();
        GfxSetUiScale(1.0f);
        LogResetForTest();
    }

    // Opens the window at a scale as the entry point does and starts graphics.
    void Open(float scale, int x, int y) {
        GfxSetUiScale(scale);
        const int w = int(1000 * scale + 0.5f), h = int(666 * scale + 0.5f);
        ASSERT_TRUE(WinCreate(w, h, x, y));
        ASSERT_TRUE(GfxInit(WinHandle()));
        ApplyUiStyle();
        WinShow(WinShowMode::NoActivate);
    }

    // Waits (in frames, not time) until the window has the focus: the UI
    // library reads the pointer only for a focused window. At least three
    // frames: a window of the UI library takes presses from its third frame.
    void WaitForFocus() {
        WinFocus();
        for (int i = 0; i < 300 && (i < 3 || !WinIsFocused()); ++i) {
            WinPollEvents();
            if (GfxBeginFrame()) {
                Root([] {});
                GfxEndFrame();
            }
        }
        ASSERT_TRUE(WinIsFocused());
    }

    static void Root(const std::function<void()>& body) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##root", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoMove);
        body();
        ImGui::End();
    }

    static test::XDisplay* display;
    test::TempDir dir;
};

test::XDisplay* Window::display = nullptr;

struct Rgb {
    int r, g, b;
};

Rgb At(const BgraImage& img, int x, int y) {
    const uint8_t* p = img.px.data() + (size_t(y) * size_t(img.w) + size_t(x)) * 4;
    return {p[2], p[1], p[0]};
}

void ExpectNear(Rgb got, Rgb want, int tol, const char* what) {
    EXPECT_NEAR(got.r, want.r, tol) << what;
    EXPECT_NEAR(got.g, want.g, tol) << what;
    EXPECT_NEAR(got.b, want.b, tol) << what;
}

TEST_F(Window, ScaledFrameLandsInTheScreenshot) {
    Open(1.5f, -4000, -4000);  // off screen, as a hidden run
    Tex bg = GfxLoadBitmap(kResBackground);
    ASSERT_TRUE(bg);
    EXPECT_EQ(bg.w, 1000);
    EXPECT_EQ(bg.h, 666);
    // A 2 x 2 BGRA texture: blue, green / red, white.
    const uint8_t px[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    Tex tex = GfxTextureFromBGRA(2, 2, px);
    ASSERT_TRUE(tex);
    EXPECT_FALSE(GfxTextureFromBGRA(0, 2, px));
    EXPECT_FALSE(GfxTextureFromBGRA(2, 2, nullptr));

    const std::wstring shot = dir / L"shot.bmp";
    ImVec2 displaySize;
    for (int frame = 0; frame < 5 && !GfxShotDone(); ++frame) {
        WinPollEvents();
        if (!GfxBeginFrame()) continue;
        displaySize = ImGui::GetIO().DisplaySize;
        Root([&] {
            ImDrawList* dl = ImGui::GetWindowDrawList();
            dl->AddImage(bg.id, ImVec2(0, 0), ImVec2(1000, 666));
            dl->AddRectFilled(ImVec2(100, 100), ImVec2(200, 200), kAccent);
            dl->AddImage(tex.id, ImVec2(300, 100), ImVec2(400, 200));
            PanelFrame(dl, {420, 100, 620, 200});
            PrimaryButton("##play", {700, 100, 900, 160}, "Играть", true);
            Txt(Bold(20), 150, 300, kLight, "Проверка — ‹ › « » × · …", AlignLeft);
        });
        if (frame == 2) GfxRequestShot(shot);
        EXPECT_FALSE(GfxShotDone());
        GfxEndFrame();
    }
    ASSERT_TRUE(GfxShotDone());
    EXPECT_NEAR(displaySize.x, 1000, 0.01);
    EXPECT_NEAR(displaySize.y, 666, 0.01);

    std::string file = test::ReadFile(shot);
    ASSERT_GT(file.size(), 54u);
    EXPECT_EQ(uint8_t(file[28]), 24);
    BgraImage img;
    ASSERT_TRUE(DecodeBmpFile(file, img));
    ASSERT_EQ(img.w, 1500);
    ASSERT_EQ(img.h, 999);
    EXPECT_EQ(file.size(), 54u + size_t(1500 * 3) * 999);

    // Design (100..200) becomes pixels (150..300); the first row of the file
    // is the bottom of the window, so the picture reads upright here.
    ExpectNear(At(img, 225, 225), {52, 226, 236}, 0, "accent square, middle");
    ExpectNear(At(img, 152, 152), {52, 226, 236}, 0, "accent square, top-left corner");
    ExpectNear(At(img, 460, 160), {0, 0, 255}, 30, "texture top-left: blue");
    ExpectNear(At(img, 590, 160), {0, 255, 0}, 30, "texture top-right: green");
    ExpectNear(At(img, 460, 290), {255, 0, 0}, 30, "texture bottom-left: red");
    ExpectNear(At(img, 1200, 205), {52, 226, 236}, 30, "play button face");

    // Elsewhere the background picture shows, stretched by 1.5.
    BgraImage art;
    ASSERT_TRUE(DecodeBmpFile(EmbeddedResource(kResBackground), art));
    for (auto [x, y] : {std::pair{60, 520}, std::pair{990, 400}, std::pair{300, 640}}) {
        const Rgb want = At(art, x, y);
        ExpectNear(At(img, int(x * 1.5f), int(y * 1.5f)), want, 14, "background");
    }
    EXPECT_NE(test::LogText().find("сохранён"), std::string::npos) << test::LogText();

    GfxReleaseTex(tex);
    EXPECT_FALSE(tex);
    EXPECT_EQ(tex.w, 0);
    GfxReleaseTex(bg);
}

TEST_F(Window, ShotThatCannotBeWrittenFailsButIsDone) {
    Open(1.0f, -4000, -4000);
    test::WriteFile(dir / L"file", "x");
    GfxRequestShot(dir / L"file/shot.bmp");  // a file stands where the folder should be
    for (int frame = 0; frame < 3 && !GfxShotDone(); ++frame) {
        WinPollEvents();
        if (!GfxBeginFrame()) continue;
        Root([] {});
        GfxEndFrame();
    }
    EXPECT_TRUE(GfxShotDone());
    EXPECT_NE(test::LogText().find("ошибка"), std::string::npos) << test::LogText();
}

TEST_F(Window, MouseArrivesInDesignCoordinates) {
    Open(1.5f, 0, 0);
    ASSERT_NO_FATAL_FAILURE(WaitForFocus());
    // A real pointer motion: the window system reports it as an event.
    int wx = 0, wy = 0;
    glfwGetWindowPos(GlfwWindow(WinHandle()), &wx, &wy);
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    XTestFakeMotionEvent(x, DefaultScreen(x), wx + 450, wy + 600, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
    bool hovered = false;
    ImVec2 mouse;
    for (int frame = 0; frame < 60 && !hovered; ++frame) {
        glfwWaitEventsTimeout(0.05);
        ASSERT_TRUE(GfxBeginFrame());
        mouse = ImGui::GetIO().MousePos;
        Root([&] { Zone("##z", {290, 390, 310, 410}, &hovered); });
        GfxEndFrame();
    }
    EXPECT_NEAR(mouse.x, 300, 0.5);
    EXPECT_NEAR(mouse.y, 400, 0.5);
    EXPECT_TRUE(hovered);
}

TEST_F(Window, QuickKeyTapIsSeenForOneFrame) {
    Open(1.0f, 0, 0);
    ASSERT_NO_FATAL_FAILURE(WaitForFocus());
    // Press and release arrive in the same batch of events, before a frame.
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    KeyCode enter = XKeysymToKeycode(x, XK_Return);
    XTestFakeKeyEvent(x, enter, True, CurrentTime);
    XTestFakeKeyEvent(x, enter, False, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
    bool seen = false;
    int seenAt = -1;
    for (int frame = 0; frame < 60 && seenAt < 0; ++frame) {
        glfwWaitEventsTimeout(0.05);
        ASSERT_TRUE(GfxBeginFrame());
        if (ImGui::IsKeyPressed(ImGuiKey_Enter, false)) {
            seen = true;
            seenAt = frame;
        }
        Root([] {});
        GfxEndFrame();
    }
    EXPECT_TRUE(seen);
    // It is let go on the next frame.
    WinPollEvents();
    ASSERT_TRUE(GfxBeginFrame());
    EXPECT_FALSE(ImGui::IsKeyDown(ImGuiKey_Enter));
    Root([] {});
    GfxEndFrame();
}

// A tap (touchpad tap-to-click, a fast mouse): the button goes down and up
// between two frames. The press and the release each get a frame of their
// own, so the button under the pointer is clicked; at a UI scale every
// pointer position, also one that waits a frame in the queue, arrives in
// design coordinates exactly once.
TEST_F(Window, QuickClickBetweenFramesActivatesTheButton) {
    Open(1.5f, 0, 0);
    ASSERT_NO_FATAL_FAILURE(WaitForFocus());
    int wx = 0, wy = 0;
    glfwGetWindowPos(GlfwWindow(WinHandle()), &wx, &wy);
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const int screen = DefaultScreen(x);
    for (int tap = 0; tap < 3; ++tap) {
        // Over the button (design 600, 400), tap, then away (design 100, 50),
        // all in one batch.
        XTestFakeMotionEvent(x, screen, wx + 900, wy + 600, CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XTestFakeMotionEvent(x, screen, wx + 150, wy + 75, CurrentTime);
        XSync(x, False);
        int clicks = 0;
        ImVec2 mouse;
        for (int frame = 0; frame < 60; ++frame) {
            glfwWaitEventsTimeout(0.05);
            ASSERT_TRUE(GfxBeginFrame());
            mouse = ImGui::GetIO().MousePos;
            Root([&] {
                if (PrimaryButton("##tap", {550, 380, 650, 420}, "Играть", true)) ++clicks;
            });
            GfxEndFrame();
            if (clicks > 0 && std::abs(mouse.x - 100) < 0.5f && std::abs(mouse.y - 50) < 0.5f) break;
        }
        EXPECT_EQ(clicks, 1) << "tap " << tap;
        EXPECT_NEAR(mouse.x, 100, 0.5) << "tap " << tap;
        EXPECT_NEAR(mouse.y, 50, 0.5) << "tap " << tap;
    }
    XCloseDisplay(x);
}

TEST_F(Window, ScaleChangeRasterisesTheSameFontsAgain) {
    Open(1.0f, -4000, -4000);
    auto frame = [&] {
        WinPollEvents();
        ASSERT_TRUE(GfxBeginFrame());
        Root([] { Txt(Regular(13), 10, 10, kLight, "Проверка"); });
        GfxEndFrame();
    };
    frame();
    ImFont* regular = GfxFonts().regular;
    EXPECT_FLOAT_EQ(regular->FontSize, 14.0f);
    const float width = TextWidth(Regular(13), "Проверка");

    GfxSetUiScale(2.0f);
    WinSetRect(-4000, -4000, 2000, 1332);
    frame();
    EXPECT_EQ(GfxFonts().regular, regular);
    EXPECT_FLOAT_EQ(regular->FontSize, 28.0f);
    EXPECT_NEAR(ImGui::GetIO().DisplaySize.x, 1000, 0.01);
    EXPECT_NEAR(ImGui::GetFontSize(), 14.0f, 0.01);  // layout stays in design pixels
    EXPECT_NEAR(TextWidth(Regular(13), "Проверка"), width, width * 0.06);
}

TEST_F(Window, WorkAreaAndWindowPlacement) {
    Open(1.0f, 100, 50);
    const WinRect work = WinWorkAreaAt(10, 10);
    EXPECT_GE(work.w, 1000);
    EXPECT_GE(work.h, 666);
    EXPECT_GT(WinContentScaleAt(10, 10), 0.0f);
    EXPECT_GE(WinRefreshRate(), 20);
    WinSetRect(120, 80, 1250, 833);
    for (int i = 0; i < 5; ++i) WinPollEvents();
    const WinRect r = WinGetRect();
    EXPECT_EQ(r.w, 1250);
    EXPECT_EQ(r.h, 833);
    int fw = 0, fh = 0;
    WinFramebufferSize(fw, fh);
    EXPECT_EQ(fw, 1250);
    EXPECT_FALSE(WinCloseRequested());
    WinRequestClose();
    EXPECT_TRUE(WinCloseRequested());
}

}  // namespace
}  // namespace dkl
