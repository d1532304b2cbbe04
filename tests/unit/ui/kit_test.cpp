#include "ui/kit.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "gfx/gfx.h"

namespace dkl {
namespace {

// A UI context with the launcher's fonts and no window: enough for text
// measurement and for driving widgets with synthetic mouse input.
class Kit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(GfxInitHeadless());
        // The root window stands before the first input, as the launcher's
        // does: the UI library takes presses from a window's third frame.
        Frame(-1, -1, false, [] {});
        Frame(-1, -1, false, [] {});
    }
    void TearDown() override { GfxShutdown(); }

    // One frame with the mouse at (x, y), the left button as given; body
    // runs inside a full-window root like the launcher's.
    void Frame(float x, float y, bool down, const std::function<void()>& body) {
        ImGuiIO& io = ImGui::GetIO();
        io.AddMousePosEvent(x, y);
        io.AddMouseButtonEvent(ImGuiMouseButton_Left, down);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##root", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                         ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoMove);
        body();
        ImGui::End();
        cursor = ImGui::GetMouseCursor();
        ImGui::Render();
    }

    // Hover, press, release at (x, y); true if body reported a click in any
    // of the three frames.
    bool Click(float x, float y, const std::function<bool()>& body) {
        bool clicked = false;
        Frame(x, y, false, [&] { clicked |= body(); });
        Frame(x, y, true, [&] { clicked |= body(); });
        Frame(x, y, false, [&] { clicked |= body(); });
        return clicked;
    }

    ImGuiMouseCursor cursor = ImGuiMouseCursor_Arrow;
};

bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

const std::string kDots = "\xE2\x80\xA6";

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(Kit, EllipsizeKeepsWhatFitsAndCutsWholeCharacters) {
    const Fnt f = Regular(13);
    const std::string text = "Сервер «Зеркаль» сейчас недоступен";
    const float full = TextWidth(f, text);
    ASSERT_GT(full, 50);

    EXPECT_EQ(Ellipsize(f, text, full), text);  // exactly as wide: unchanged
    EXPECT_EQ(Ellipsize(f, text, full + 5), text);
    EXPECT_EQ(Ellipsize(f, text, 0), text);
    EXPECT_EQ(Ellipsize(f, text, -1), text);

    // Every width from tiny to almost full gives valid UTF-8 that fits, is a
    // prefix of the text and ends in the ellipsis.
    for (float w = 8; w < full; w += 3) {
        const std::string cut = Ellipsize(f, text, w);
        ASSERT_TRUE(ValidUtf8(cut)) << w;
        ASSERT_TRUE(EndsWith(cut, kDots)) << w;
        const std::string head = cut.substr(0, cut.size() - kDots.size());
        EXPECT_EQ(text.compare(0, head.size(), head), 0) << w;
        if (head.empty()) continue;
        EXPECT_LE(TextWidth(f, cut), w) << w;
        EXPECT_NE(head.back(), ' ') << "trailing spaces are dropped before the ellipsis";
    }
    // Not even one character fits: the ellipsis alone.
    EXPECT_EQ(Ellipsize(f, text, 1), kDots);
}

TEST_F(Kit, EllipsizeDropsSpacesBeforeTheEllipsis) {
    const Fnt f = Regular(13);
    const std::string text = "Ворник   Зеркаль";
    // Room for "Ворник" plus the ellipsis but not for the next letter.
    const float w = TextWidth(f, "Ворник" + kDots) + 0.5f;
    EXPECT_EQ(Ellipsize(f, text, w), "Ворник" + kDots);
}

TEST_F(Kit, WrapIsGreedyAndNeverCutsAWord) {
    const Fnt f = Regular(13);
    const float wWord = TextWidth(f, "проверка");
    struct Case {
        std::string text;
        float width;
        int maxLines;
        std::vector<std::string> want;
    };
    const float twoWords = TextWidth(f, "один два");
    const std::vector<Case> cases = {
        // A word wider than the width stands alone and whole.
        {"проверка", wWord / 2, 3, {"проверка"}},
        {"а проверка б", wWord / 2, 5, {"а", "проверка", "б"}},
        // Spaces and line feeds only separate words.
        {"один  два\nтри", twoWords, 5, {"один два", "три"}},
        {"один\nдва", twoWords, 5, {"один два"}},
        {"", 100, 3, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Wrap(f, c.text, c.width, c.maxLines), c.want) << c.text;
}

TEST_F(Kit, WrapWithTooManyLinesEndsTheLastKeptOneInAnEllipsis) {
    const Fnt f = Regular(13);
    const float width = TextWidth(f, "один два");
    const std::vector<std::string> lines = Wrap(f, "один два три четыре пять", width, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "один два");
    EXPECT_TRUE(EndsWith(lines[1], kDots)) << lines[1];
    EXPECT_LE(TextWidth(f, lines[1]), width);
    EXPECT_EQ(lines[1].rfind("три", 0), 0u) << lines[1];
}

TEST_F(Kit, PrimaryButtonClicksOnlyWhenEnabled) {
    const Rc rc{100, 100, 200, 140};
    for (bool enabled : {true, false}) {
        const bool clicked = Click(150, 120, [&] { return PrimaryButton("##p", rc, "Играть", enabled); });
        EXPECT_EQ(clicked, enabled);
        Frame(150, 120, false, [&] { PrimaryButton("##p", rc, "Играть", enabled); });
        EXPECT_EQ(cursor == ImGuiMouseCursor_Hand, enabled) << "hand cursor only when enabled";
    }
    // A click outside does nothing.
    EXPECT_FALSE(Click(250, 120, [&] { return PrimaryButton("##p", rc, "Играть", true); }));
}

TEST_F(Kit, ZoneReportsHoverButRefusesClicksInsideDisabledBlocks) {
    const Rc rc{10, 10, 60, 40};
    bool hovered = false;
    const bool clicked = Click(30, 20, [&] {
        ImGui::BeginDisabled();
        const bool c = Zone("##z", rc, &hovered);
        ImGui::EndDisabled();
        return c;
    });
    EXPECT_FALSE(clicked);
    EXPECT_TRUE(hovered);
    EXPECT_NE(cursor, ImGuiMouseCursor_Hand);
}

TEST_F(Kit, LinkZoneReachesAroundTheText) {
    const Fnt f = Regular(12);
    const float w = TextWidth(f, "Все новости");
    // Right-aligned at x 500: the text spans 500 - w .. 500, the zone 2 px more
    // each side and 0.7 x size above and below the centre line.
    auto link = [&] { return Link("##l", f, 500, 300, "Все новости", AlignRight, kLinkColour); };
    EXPECT_TRUE(Click(500 - w - 1.5f, 300, link));
    EXPECT_TRUE(Click(501.5f, 300 + 0.7f * 12 - 0.5f, link));
    EXPECT_FALSE(Click(503, 300, link));
    EXPECT_FALSE(Click(490, 300 + 0.7f * 12 + 1, link));
}

TEST_F(Kit, SettingsCheckboxFlipsOnLabelClick) {
    bool value = false;
    const float labelX = kSettingsX + 22 + 10;  // on the label, not the box
    Click(labelX, 200, [&] {
        SettingsCheckbox("##c", "Показывать FPS", value, kSettingsX, 200);
        return false;
    });
    EXPECT_TRUE(value);
    Click(kSettingsX + 7, 200, [&] {
        SettingsCheckbox("##c", "Показывать FPS", value, kSettingsX, 200);
        return false;
    });
    EXPECT_FALSE(value);
}

TEST_F(Kit, SettingsStepperStepsWithoutWrapping) {
    const std::vector<std::string> opts = {"16 бит", "24 бит", "32 бит"};
    int index = 0;
    auto stepper = [&] { return SettingsStepper("##s", "Глубина цвета", opts, index, 300); };
    EXPECT_FALSE(Click(797, 300, stepper));  // "-" at the start of the list
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(Click(951, 300, stepper));
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(Click(951, 300, stepper));
    EXPECT_FALSE(Click(951, 300, stepper));  // "+" at the end
    EXPECT_EQ(index, 2);
    EXPECT_TRUE(Click(797, 300, stepper));
    EXPECT_EQ(index, 1);
}

TEST_F(Kit, SettingsSliderFollowsTheMouseWhileHeld) {
    float value = 1.0f;
    bool changed = false;
    auto slider = [&] {
        changed |= SettingsSlider("##g", "Гамма", value, 0.5f, 2.0f, 250, "1.00");
    };
    Frame(800, 250, false, slider);
    Frame(800, 250, true, slider);
    // (800 - 752) / 146 of the range 0.5 .. 2.0
    EXPECT_NEAR(value, 0.5f + (48.0f / 146.0f) * 1.5f, 1e-4);
    EXPECT_TRUE(changed);
    Frame(2000, 250, true, slider);  // dragged far right: clamped
    EXPECT_FLOAT_EQ(value, 2.0f);
    Frame(0, 250, true, slider);
    EXPECT_FLOAT_EQ(value, 0.5f);
    changed = false;
    Frame(0, 250, false, slider);
    Frame(900, 250, false, slider);  // released: moving does nothing
    EXPECT_FLOAT_EQ(value, 0.5f);
    EXPECT_FALSE(changed);
}

}  // namespace
}  // namespace dkl
