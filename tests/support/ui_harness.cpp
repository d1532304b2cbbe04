#include "support/ui_harness.h"

#include <imgui.h>

#include "gfx/gfx.h"

namespace dkl::test {

HeadlessUi::HeadlessUi() {
    ok_ = GfxInitHeadless();
    if (!ok_) return;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
}

HeadlessUi::~HeadlessUi() {
    if (ok_) GfxShutdown();
}

void HeadlessUi::MoveTo(float x, float y) {
    mx_ = x;
    my_ = y;
}

void HeadlessUi::SetButton(bool down) {
    down_ = down;
}
void HeadlessUi::Wheel(float steps) {
    wheel_ = steps;
}
void HeadlessUi::PressEscape() {
    escape_ = true;
}

void HeadlessUi::Frame(const std::function<void()>& draw, bool rootWindow) {
    if (!ok_) return;
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1000, 666);
    io.DeltaTime = 1.0f / 60.0f;
    // Through the input queue, as the platform back-ends deliver input.
    io.AddMousePosEvent(mx_, my_);
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, down_);
    if (wheel_ != 0) io.AddMouseWheelEvent(0, wheel_);
    if (escape_ != escapeDown_) io.AddKeyEvent(ImGuiKey_Escape, escape_);
    escapeDown_ = escape_;
    wheel_ = 0;
    escape_ = false;
    ImGui::NewFrame();
    if (rootWindow) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##root", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        ImGui::PopStyleVar();
    }
    draw();
    if (rootWindow) ImGui::End();
    ImGui::Render();
}

void HeadlessUi::Click(float x, float y, const std::function<void()>& draw, bool rootWindow) {
    // The UI library takes a press in a window from the window's third frame
    // on, and a screen's overlay may open in the first of these frames: the
    // pointer rests over the spot for two frames, as a player's does.
    MoveTo(x, y);
    Frame(draw, rootWindow);
    Frame(draw, rootWindow);
    SetButton(true);
    Frame(draw, rootWindow);
    SetButton(false);
    Frame(draw, rootWindow);
}

}  // namespace dkl::test
