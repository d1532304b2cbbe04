// The launcher's widget kit: free functions that paint shapes and text into
// the current window's draw list and use invisible buttons for input. All
// coordinates are in the 1000 x 666 design space. Inside an
// ImGui::BeginDisabled block every widget draws dimmed and reports no click.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;

namespace dkl {

struct Rc {
    float l = 0, t = 0, r = 0, b = 0;
    float W() const { return r - l; }
    float H() const { return b - t; }
    float Cx() const { return (l + r) * 0.5f; }
    float Cy() const { return (t + b) * 0.5f; }
    ImVec2 Min() const { return {l, t}; }
    ImVec2 Max() const { return {r, b}; }
    Rc Inset(float d) const { return {l + d, t + d, r - d, b - d}; }
};

// A face of GfxFonts() with a pixel size in design pixels.
struct Fnt {
    ImFont* font = nullptr;
    float size = 13;
};
Fnt Regular(float size);
Fnt Semibold(float size);
Fnt Bold(float size);

enum Align : int { AlignLeft = 0, AlignCenter = 1, AlignRight = 2 };

// Colours are the UI library's 0xAABBGGRR packing.
constexpr ImU32 Rgba(int r, int g, int b, int a = 255) {
    return (ImU32(a) << 24) | (ImU32(b) << 16) | (ImU32(g) << 8) | ImU32(r);
}
// The accent (cyan) at a given alpha.
constexpr ImU32 Accent(int a = 255) { return Rgba(52, 226, 236, a); }

// Palette.
inline constexpr ImU32 kAccent = Rgba(52, 226, 236);
inline constexpr ImU32 kPanelFill = Rgba(2, 19, 27);
inline constexpr ImU32 kPanelShadow = Rgba(0, 0, 0, 120);
inline constexpr ImU32 kTipBg = Rgba(4, 24, 33, 245);
inline constexpr ImU32 kLight = Rgba(236, 246, 249);
inline constexpr ImU32 kClearColour = Rgba(10, 18, 26);
// Colours the screens share.
inline constexpr ImU32 kLinkColour = Rgba(96, 214, 226);
inline constexpr ImU32 kMuted = Rgba(96, 124, 134);
inline constexpr ImU32 kSecondary = Rgba(128, 160, 170);
inline constexpr ImU32 kRowText = Rgba(206, 226, 232);
inline constexpr ImU32 kAmber = Rgba(240, 190, 90);
inline constexpr ImU32 kErrorRed = Rgba(240, 110, 110);
inline constexpr ImU32 kGreen = Rgba(102, 232, 122);
inline constexpr ImU32 kButtonLabel = Rgba(3, 34, 42);
inline constexpr ImU32 kFieldFill = Rgba(0, 24, 34);

// Left edge of the settings pages' text column.
inline constexpr float kSettingsX = 562;

// Base style of the UI library (scroll bars, tooltips, inputs). Once at start.
void ApplyUiStyle();

// --- Text ---------------------------------------------------------------
float TextWidth(Fnt fnt, std::string_view text);
// One line whose vertical centre line is y; shortened with Ellipsize when
// maxWidth > 0.
void Txt(Fnt fnt, float x, float y, ImU32 colour, std::string_view text, Align align = AlignLeft,
         float maxWidth = 0);
// Drops whole UTF-8 characters from the end and appends "…" until it fits.
std::string Ellipsize(Fnt fnt, std::string_view text, float maxWidth);
// Greedy word wrap; over-long words stand alone, uncut. With more than
// maxLines lines the last kept line ends in "…".
std::vector<std::string> Wrap(Fnt fnt, std::string_view text, float width, int maxLines);
void Para(Fnt fnt, float x, float y, float width, ImU32 colour, std::string_view text,
          float lineHeight, int maxLines);
// Text placed as by Txt; underlined and with the hand cursor while hovered.
bool Link(const char* id, Fnt fnt, float x, float y, std::string_view text, Align align,
          ImU32 colour);

// --- Input zones and decorations ---------------------------------------
// Invisible button over rc; true only for a click while enabled.
bool Zone(const char* id, const Rc& rc, bool* hovered = nullptr, bool enabled = true);
void ButtonFx(const Rc& rc, float rounding, bool hovered, bool enabled);
void Glow(const Rc& rc);
void PanelFrame(ImDrawList* drawList, const Rc& rc);
void StatusDot(float x, float y, ImU32 colour, ImU32 ringColour);
// Tooltip in the kit's look; call while the item is hovered.
void Tip(std::string_view text);
// Scroll style for child regions; PopScrollStyle undoes exactly it.
void PushScrollStyle();
void PopScrollStyle();
// A separate top-level window exactly over rc, drawn above the root window.
// Always call EndOverlay afterwards, whatever this returned.
bool BeginOverlay(const char* id, const Rc& rc);
void EndOverlay();
void Checkmark(const Rc& rc, bool checked, bool hovered);

// --- Buttons ------------------------------------------------------------
bool PrimaryButton(const char* id, const Rc& rc, std::string_view label, bool enabled = true);
bool SecondaryButton(const char* id, const Rc& rc, std::string_view label, bool enabled = true);
// Frameless single-line text field with a hint, text from x0 to x1 and
// vertically centred in rc. flags: ImGuiInputTextFlags_*.
bool GhostInput(const char* id, const char* hint, char* buffer, size_t bufferSize, float x0,
                float x1, const Rc& rc, int flags = 0);

// --- Settings controls (y is the row's centre line) --------------------
void SettingsCheckbox(const char* id, std::string_view label, bool& value, float x, float y);
bool SettingsButton(const char* id, std::string_view label, float x, float y, bool enabled = true);
bool SettingsSlider(const char* id, std::string_view label, float& value, float min, float max,
                    float y, std::string_view valueText);
bool SettingsStepper(const char* id, std::string_view label,
                     const std::vector<std::string>& options, int& index, float y);

}  // namespace dkl
