// Drives frames of the UI library without a window (headless graphics
// layer with the launcher's fonts), with a scripted mouse and keyboard, so
// that screens can be clicked in unit tests.
#pragma once

#include <functional>

namespace dkl::test {

class HeadlessUi {
  public:
    HeadlessUi();
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    bool ok() const { return ok_; }

    // One frame: draw() runs between the frame's start and end. With
    // rootWindow the frame driver's full-window root window is open around
    // it (screens of the main page draw into it).
    void Frame(const std::function<void()>& draw, bool rootWindow = false);

    // Mouse state for the next frames (design coordinates).
    void MoveTo(float x, float y);
    void SetButton(bool down);
    // Wheel steps for the next frame only (negative scrolls down).
    void Wheel(float steps);
    // Escape held for the next frame only.
    void PressEscape();

    // Move, press and release over (x, y), drawing a frame at each step.
    void Click(float x, float y, const std::function<void()>& draw, bool rootWindow = false);

  private:
    bool ok_ = false;
    float mx_ = -1, my_ = -1;
    bool down_ = false;
    float wheel_ = 0;
    bool escape_ = false;
    bool escapeDown_ = false;  // the UI library was told Escape is down
};

}  // namespace dkl::test
