/*
 * Shared drawing kit for the UI: font handles, the ImGui style, text measuring, ellipsizing and
 * word wrapping, and hand-drawn widgets. Each widget places an ImGui::InvisibleButton over its
 * rectangle through Zone to get hover and click state. It then paints itself on the current
 * window's draw list in absolute screen coordinates. Colours pass through Fade, so drawing inside
 * ImGui::BeginDisabled dims like the library's widgets, and Zone refuses clicks there. Text is
 * placed by an anchor y that DrawLine turns into the glyph top by subtracting 0.56 of the font
 * size.
 */
#include "ui/kit.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "gfx/gfx.h"

namespace dkl {
namespace {

constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026

// A null font falls back to ImGui's current font, still drawn at fnt.size.
ImFont* FontOf(Fnt f) { return f.font ? f.font : ImGui::GetFont(); }

ImDrawList* DL() { return ImGui::GetWindowDrawList(); }

// Scales a colour's alpha with the style alpha, so that everything drawn
// inside ImGui::BeginDisabled looks dimmed like the library's own widgets.
ImU32 Fade(ImU32 c) {
    const float a = ImGui::GetStyle().Alpha;
    if (a >= 1.0f) return c;
    // Rounded to nearest. For example, alpha 0xFF at a style alpha of 0.5 gives 128.
    const ImU32 alpha = ImU32(float(c >> 24) * a + 0.5f);
    return (c & 0x00FFFFFFu) | (alpha << 24);
}

// Replaces the alpha instead of scaling it, as StatusDot does for its faint halo with 40.
ImU32 WithAlpha(ImU32 c, int a) { return (c & 0x00FFFFFFu) | (ImU32(a) << 24); }

// ImGui::BeginDisabled sets this item flag; reading it needs imgui_internal.h.
bool InDisabledBlock() {
    return (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
}

// Turns an anchor x into the text's left edge: a centre anchor moves left by half the width, a
// right anchor by the full width.
float AlignedLeft(float x, float width, Align align) {
    switch (align) {
        case AlignCenter:
            return x - width * 0.5f;
        case AlignRight:
            return x - width;
        default:
            return x;
    }
}

void DrawLine(Fnt fnt, float left, float y, ImU32 colour, std::string_view text) {
    if (text.empty()) return;
    // Example: 13-pixel text anchored at y 100 has its top at 100 − 7.28 = 92.72.
    const float top = y - 0.56f * fnt.size;
    DL()->AddText(FontOf(fnt), fnt.size, ImVec2(left, top), Fade(colour), text.data(),
                  text.data() + text.size());
}

ImVec4 V4(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

}  // namespace

// The font pointers are fetched from GfxFonts on every call; a null one is handled later by
// FontOf.
Fnt Regular(float size) { return {GfxFonts().regular, size}; }
Fnt Semibold(float size) { return {GfxFonts().semibold, size}; }
Fnt Bold(float size) { return {GfxFonts().bold, size}; }

// Starts from ImGui's dark style and overrides borders, paddings, roundings and colours. Library
// widgets read these values unless they push their own, as Tip, PushScrollStyle and GhostInput do.
void ApplyUiStyle() {
    ImGuiStyle& st = ImGui::GetStyle();
    ImGui::StyleColorsDark(&st);
    st.WindowBorderSize = 0;
    st.ChildBorderSize = 0;
    st.PopupBorderSize = 1;
    st.FrameBorderSize = 0;
    st.WindowPadding = ImVec2(10, 8);
    st.FramePadding = ImVec2(8, 5);
    st.ItemSpacing = ImVec2(8, 6);
    st.WindowRounding = 10;
    st.ChildRounding = 8;
    st.FrameRounding = 6;
    st.PopupRounding = 6;
    st.GrabRounding = 4;
    st.ScrollbarRounding = 4;
    st.ScrollbarSize = 7;
    st.TabRounding = 6;

    ImVec4* c = st.Colors;
    c[ImGuiCol_Text] = V4(kLight);
    c[ImGuiCol_TextDisabled] = V4(kMuted);
    c[ImGuiCol_WindowBg] = V4(Rgba(3, 22, 31, 252));
    c[ImGuiCol_ChildBg] = V4(Rgba(0, 0, 0, 0));
    c[ImGuiCol_PopupBg] = V4(kTipBg);
    c[ImGuiCol_Border] = V4(Accent(90));
    c[ImGuiCol_BorderShadow] = V4(Rgba(0, 0, 0, 0));
    c[ImGuiCol_FrameBg] = V4(kFieldFill);
    c[ImGuiCol_FrameBgHovered] = V4(Rgba(6, 40, 52));
    c[ImGuiCol_FrameBgActive] = V4(Rgba(8, 52, 64));
    c[ImGuiCol_TitleBg] = V4(kPanelFill);
    c[ImGuiCol_TitleBgActive] = V4(Rgba(4, 30, 40));
    c[ImGuiCol_TitleBgCollapsed] = V4(kPanelFill);
    c[ImGuiCol_MenuBarBg] = V4(kPanelFill);
    c[ImGuiCol_ScrollbarBg] = V4(Rgba(0, 0, 0, 0));
    c[ImGuiCol_ScrollbarGrab] = V4(Accent(70));
    c[ImGuiCol_ScrollbarGrabHovered] = V4(Accent(130));
    c[ImGuiCol_ScrollbarGrabActive] = V4(Accent(170));
    c[ImGuiCol_CheckMark] = V4(kAccent);
    c[ImGuiCol_SliderGrab] = V4(Accent(200));
    c[ImGuiCol_SliderGrabActive] = V4(kAccent);
    c[ImGuiCol_Button] = V4(Rgba(10, 70, 80));
    c[ImGuiCol_ButtonHovered] = V4(Rgba(20, 120, 132));
    c[ImGuiCol_ButtonActive] = V4(Rgba(8, 52, 64));
    c[ImGuiCol_Header] = V4(Accent(40));
    c[ImGuiCol_HeaderHovered] = V4(Accent(70));
    c[ImGuiCol_HeaderActive] = V4(Accent(100));
    c[ImGuiCol_Separator] = V4(Accent(40));
    c[ImGuiCol_SeparatorHovered] = V4(Accent(90));
    c[ImGuiCol_SeparatorActive] = V4(Accent(140));
    c[ImGuiCol_ResizeGrip] = V4(Accent(30));
    c[ImGuiCol_ResizeGripHovered] = V4(Accent(90));
    c[ImGuiCol_ResizeGripActive] = V4(Accent(140));
    c[ImGuiCol_TextSelectedBg] = V4(Accent(90));
    c[ImGuiCol_NavHighlight] = V4(Accent(160));
    c[ImGuiCol_ModalWindowDimBg] = V4(Rgba(0, 0, 0, 140));
}

// --- Text -----------------------------------------------------------------

float TextWidth(Fnt fnt, std::string_view text) {
    // Measured on one line: no wrap width, and the widest limit. Empty text is 0 without touching
    // the font.
    if (text.empty()) return 0;
    return FontOf(fnt)
        ->CalcTextSizeA(fnt.size, FLT_MAX, 0, text.data(), text.data() + text.size())
        .x;
}

// Returns the text unchanged when it fits or when maxWidth is 0 or less. Otherwise it drops whole
// UTF-8 characters from the end, then trailing spaces, until the rest plus "…" fits. If nothing
// fits, it returns the ellipsis alone, even when that is wider than maxWidth.
std::string Ellipsize(Fnt fnt, std::string_view text, float maxWidth) {
    if (maxWidth <= 0 || TextWidth(fnt, text) <= maxWidth) return std::string(text);
    std::string s(text);
    while (!s.empty()) {
        // Drop one whole character: a lead byte with its continuation bytes.
        size_t i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        // For Cyrillic text, one pass removes two bytes; for ASCII text, one byte.
        s.resize(i);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        std::string candidate = s + kEllipsis;
        if (TextWidth(fnt, candidate) <= maxWidth) return candidate;
    }
    return kEllipsis;
}

// Greedy wrap. Spaces and newlines both only separate words, and runs of them yield no empty
// words. A word wider than width takes a line of its own, unbroken. Empty text gives no lines.
std::vector<std::string> Wrap(Fnt fnt, std::string_view text, float width, int maxLines) {
    std::vector<std::string> lines;
    std::string cur;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find_first_of(" \n", pos);
        const std::string_view word =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (word.empty()) continue;
        if (cur.empty()) {
            cur = word;
            continue;
        }
        std::string joined = cur + " ";
        joined += word;
        if (TextWidth(fnt, joined) <= width) {
            cur = std::move(joined);
        } else {
            lines.push_back(std::move(cur));
            cur = word;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    // When more than maxLines lines result, "…" is appended to the last kept line, then Ellipsize
    // trims it to width. The first pass drops the appended ellipsis itself, so real characters are
    // cut only if the line plus "…" does not fit. A maxLines of 0 or less sets no limit.
    if (maxLines > 0 && lines.size() > size_t(maxLines)) {
        lines.resize(size_t(maxLines));
        lines.back() = Ellipsize(fnt, lines.back() + kEllipsis, width);
    }
    return lines;
}

void Txt(Fnt fnt, float x, float y, ImU32 colour, std::string_view text, Align align,
         float maxWidth) {
    // Alignment uses the width of the cut text, so a centred, shortened label stays centred.
    if (maxWidth > 0) {
        const std::string cut = Ellipsize(fnt, text, maxWidth);
        DrawLine(fnt, AlignedLeft(x, TextWidth(fnt, cut), align), y, colour, cut);
        return;
    }
    DrawLine(fnt, AlignedLeft(x, TextWidth(fnt, text), align), y, colour, text);
}

// Each wrapped line is drawn lineHeight below the previous, all left-aligned at x; y is the first
// line's anchor.
void Para(Fnt fnt, float x, float y, float width, ImU32 colour, std::string_view text,
          float lineHeight, int maxLines) {
    const std::vector<std::string> lines = Wrap(fnt, text, width, maxLines);
    for (size_t i = 0; i < lines.size(); ++i)
        DrawLine(fnt, x, y + float(i) * lineHeight, colour, lines[i]);
}

bool Link(const char* id, Fnt fnt, float x, float y, std::string_view text, Align align,
          ImU32 colour) {
    const float w = TextWidth(fnt, text);
    const float left = AlignedLeft(x, w, align);
    bool hovered = false;
    const bool clicked =
        Zone(id, {left - 2, y - 0.7f * fnt.size, left + w + 2, y + 0.7f * fnt.size}, &hovered);
    DrawLine(fnt, left, y, colour, text);
    // The underline follows hover alone, which Zone reports even for disabled items.
    if (hovered) {
        const float uy = y + 0.5f * fnt.size;
        DL()->AddLine(ImVec2(left, uy), ImVec2(left + w, uy), Fade(kLight), 1.0f);
    }
    return clicked;
}

// --- Zones and decorations -------------------------------------------------

bool Zone(const char* id, const Rc& rc, bool* hovered, bool enabled) {
    // Clicks are refused both for enabled false and inside a BeginDisabled block. Hover is still
    // reported in both cases, so callers can show tips.
    enabled = enabled && !InDisabledBlock();
    // Every Zone moves ImGui's cursor, so callers position everything by absolute coordinates.
    ImGui::SetCursorScreenPos(rc.Min());
    // At least 1 by 1, since ImGui's InvisibleButton does not take a zero size.
    const ImVec2 size(std::max(rc.W(), 1.0f), std::max(rc.H(), 1.0f));
    const bool pressed = ImGui::InvisibleButton(id, size);
    const bool hov = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    if (hovered) *hovered = hov;
    if (hov && enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return pressed && enabled;
}

// A tint over an already painted button: a dark veil when disabled, a darker one while pressed, a
// lighter one on hover, and nothing otherwise.
void ButtonFx(const Rc& rc, float rounding, bool hovered, bool enabled) {
    ImU32 c = 0;
    if (!enabled) {
        c = Rgba(2, 16, 22, 150);
    } else if (hovered && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        c = Rgba(0, 0, 0, 40);
    } else if (hovered) {
        c = Rgba(255, 255, 255, 34);
    } else {
        return;
    }
    DL()->AddRectFilled(rc.Min(), rc.Max(), Fade(c), rounding);
}

void Glow(const Rc& rc) {
    ImDrawList* dl = DL();
    // Three rings 3, 2 and 1 pixels outside, drawn farthest first, with alpha 11, 17 and 35 (35.2
    // divided by the distance, truncated). Their rounding grows with distance.
    for (int g = 3; g >= 1; --g) {
        const float d = float(g);
        const int alpha = int(35.2f / d);
        dl->AddRect(ImVec2(rc.l - d, rc.t - d), ImVec2(rc.r + d, rc.b + d), Fade(Accent(alpha)),
                    7 + d, 0, 2.0f);
    }
    dl->AddRect(rc.Min(), rc.Max(), Fade(Accent(160)), 7, 0, 1.4f);
}

void PanelFrame(ImDrawList* dl, const Rc& rc) {
    // The shadow is shifted 3 right and 10 to 12 down, under a rounded fill and border. Two
    // 16-pixel corner strokes sit 7 pixels inside the top-left and bottom-right corners.
    dl->AddRectFilled(ImVec2(rc.l + 3, rc.t + 10), ImVec2(rc.r + 3, rc.b + 12), Fade(kPanelShadow),
                      14);
    dl->AddRectFilled(rc.Min(), rc.Max(), Fade(kPanelFill), 12);
    dl->AddRect(rc.Min(), rc.Max(), Fade(Accent(90)), 12, 0, 1.2f);
    const ImU32 stroke = Fade(Accent(150));
    const ImVec2 tl(rc.l + 7, rc.t + 7), br(rc.r - 7, rc.b - 7);
    dl->AddLine(tl, ImVec2(tl.x, tl.y + 16), stroke, 2.0f);
    dl->AddLine(tl, ImVec2(tl.x + 16, tl.y), stroke, 2.0f);
    dl->AddLine(br, ImVec2(br.x, br.y - 16), stroke, 2.0f);
    dl->AddLine(br, ImVec2(br.x - 16, br.y), stroke, 2.0f);
}

// A ring of radius 6.5, a faint halo of the colour at alpha 40, and a solid core of radius 3.6.
void StatusDot(float x, float y, ImU32 colour, ImU32 ringColour) {
    ImDrawList* dl = DL();
    dl->AddCircleFilled(ImVec2(x, y), 6.5f, Fade(ringColour), 24);
    dl->AddCircleFilled(ImVec2(x, y), 6.0f, Fade(WithAlpha(colour, 40)), 24);
    dl->AddCircleFilled(ImVec2(x, y), 3.6f, Fade(colour), 16);
}

// Tooltip at the mouse, wrapped at 340 pixels. The font push depends on GfxFonts().regular, and
// the pop checks the same condition so the stack stays balanced. The pop counts, 3 colours and 5
// vars, match the pushes above.
void Tip(std::string_view text) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 6));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_PopupBg, kTipBg);
    ImGui::PushStyleColor(ImGuiCol_Border, Accent(90));
    ImGui::PushStyleColor(ImGuiCol_Text, kLight);
    if (GfxFonts().regular) ImGui::PushFont(GfxFonts().regular);
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(340.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    if (GfxFonts().regular) ImGui::PopFont();
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(5);
}

// Pushes 5 colours and 3 vars that PopScrollStyle pops. The pair must enclose BeginChild and
// EndChild, as in DrawLines. The zero window padding applies to the child window that begins next.
void PushScrollStyle() {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Rgba(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, Rgba(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrab, Accent(70));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabHovered, Accent(130));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarGrabActive, Accent(170));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 7.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, 4.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
}

void PopScrollStyle() {
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(5);
}

// A fixed, undecorated, non-scrolling window at rc. The padding and border vars matter only at
// Begin, so they are popped right after it. EndOverlay must follow whatever Begin returns, since
// ImGui needs End after every Begin.
bool BeginOverlay(const char* id, const Rc& rc) {
    ImGui::SetNextWindowPos(rc.Min());
    ImGui::SetNextWindowSize(ImVec2(rc.W(), rc.H()));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    const bool open = ImGui::Begin(
        id, nullptr,
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
            ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
            ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings |
            ImGuiWindowFlags_NoCollapse);
    ImGui::PopStyleVar(2);
    return open;
}

void EndOverlay() { ImGui::End(); }

// The hover ring is drawn whether checked or not. A checked box gets a fill inset by 2 and a
// three-point tick across it.
void Checkmark(const Rc& rc, bool checked, bool hovered) {
    ImDrawList* dl = DL();
    if (hovered) dl->AddRect(rc.Min(), rc.Max(), Fade(Accent(120)), 3, 0, 1.0f);
    if (!checked) return;
    const Rc in = rc.Inset(2);
    dl->AddRectFilled(in.Min(), in.Max(), Fade(kAccent), 2);
    const ImVec2 pts[3] = {ImVec2(rc.l + 4.5f, rc.Cy()), ImVec2(rc.l + 6.5f, rc.b - 4.5f),
                           ImVec2(rc.r - 4, rc.t + 4.5f)};
    dl->AddPolyline(pts, 3, Fade(kButtonLabel), 0, 1.8f);
}

// --- Buttons ---------------------------------------------------------------

bool PrimaryButton(const char* id, const Rc& rc, std::string_view label, bool enabled) {
    bool hovered = false;
    const bool clicked = Zone(id, rc, &hovered, enabled);
    // Zone already refuses clicks in a disabled block; enabled is recomputed here so the look
    // matches the behaviour.
    enabled = enabled && !InDisabledBlock();
    ImDrawList* dl = DL();
    if (enabled) {
        Glow(rc);
        dl->AddRectFilled(rc.Min(), rc.Max(), Fade(kAccent), 7);
        if (hovered) {
            const bool down = ImGui::IsMouseDown(ImGuiMouseButton_Left);
            dl->AddRectFilled(rc.Min(), rc.Max(),
                              Fade(down ? Rgba(0, 0, 0, 40) : Rgba(255, 255, 255, 50)), 7);
        }
    } else {
        dl->AddRectFilled(rc.Min(), rc.Max(), Fade(Accent(38)), 7);
    }
    // The label is ellipsized to the button width less 8.
    Txt(Bold(13.5f), rc.Cx(), rc.Cy(), enabled ? kButtonLabel : kMuted, label, AlignCenter,
        rc.W() - 8);
    return clicked;
}

bool SecondaryButton(const char* id, const Rc& rc, std::string_view label, bool enabled) {
    bool hovered = false;
    const bool clicked = Zone(id, rc, &hovered, enabled);
    enabled = enabled && !InDisabledBlock();
    ImDrawList* dl = DL();
    dl->AddRectFilled(rc.Min(), rc.Max(), Fade(Rgba(0, 24, 34, 200)), 7);
    if (enabled && hovered) {
        const bool down = ImGui::IsMouseDown(ImGuiMouseButton_Left);
        dl->AddRectFilled(rc.Min(), rc.Max(), Fade(Accent(down ? 22 : 60)), 7);
    }
    dl->AddRect(rc.Min(), rc.Max(), Fade(Accent(enabled ? 150 : 50)), 7, 0, 1.0f);
    Txt(Semibold(13), rc.Cx(), rc.Cy(), enabled ? kLight : kMuted, label, AlignCenter, rc.W() - 8);
    return clicked;
}

bool GhostInput(const char* id, const char* hint, char* buffer, size_t bufferSize, float x0,
                float x1, const Rc& rc, int flags) {
    // A null buffer or a size of 0 draws nothing and reports no change.
    if (!buffer || bufferSize == 0) return false;
    constexpr float kSize = 13.5f;
    ImFont* font = FontOf(Regular(kSize));
    ImGui::PushFont(font);
    ImGuiWindow* win = ImGui::GetCurrentWindow();
    const float oldScale = win->FontWindowScale;
    // The font is rasterised at its base size; the window scale brings the
    // field's text to 13.5 design pixels.
    ImGui::SetWindowFontScale(oldScale * kSize / ImGui::GetFontSize());
    // The vertical padding centres the 13.5-pixel text in rc. For a 36-pixel field: (36 − 13.5) /
    // 2 − 1 = 10.25.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(1, (rc.H() - kSize) / 2 - 1));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, Rgba(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, Rgba(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, Rgba(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, kLight);
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, kMuted);
    ImGui::SetCursorScreenPos(ImVec2(x0, rc.t));
    ImGui::SetNextItemWidth(std::max(x1 - x0, 1.0f));
    const bool changed = ImGui::InputTextWithHint(id, hint, buffer, bufferSize, flags);
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar(2);
    // The scale is restored after the field so later text in the window keeps its size; PopFont
    // then matches PushFont.
    ImGui::SetWindowFontScale(oldScale);
    ImGui::PopFont();
    return changed;
}

// --- Settings controls --------------------------------------------------------

void SettingsCheckbox(const char* id, std::string_view label, bool& value, float x, float y) {
    const Fnt f = Regular(13);
    const float lw = TextWidth(f, label);
    bool hovered = false;
    // The zone covers the box and the label. The value flips on click, while hover highlighting is
    // dropped inside a disabled block.
    if (Zone(id, {x - 2, y - 10, x + 22 + lw, y + 10}, &hovered)) value = !value;
    hovered = hovered && !InDisabledBlock();
    const Rc box{x, y - 7, x + 14, y + 7};
    DL()->AddRect(box.Min(), box.Max(), Fade(hovered ? kAccent : Rgba(70, 130, 140)), 3, 0, 1.2f);
    Checkmark(box, value, false);
    Txt(f, x + 22, y, hovered ? kLight : kRowText, label);
}

bool SettingsButton(const char* id, std::string_view label, float x, float y, bool enabled) {
    const Fnt f = Semibold(12.5f);
    // 28 pixels tall, centred on y, and 28 pixels wider than the label.
    const Rc rc{x, y - 14, x + TextWidth(f, label) + 28, y + 14};
    bool hovered = false;
    const bool clicked = Zone(id, rc, &hovered, enabled);
    enabled = enabled && !InDisabledBlock();
    ImDrawList* dl = DL();
    const ImU32 fill =
        !enabled ? Rgba(10, 40, 46) : (hovered ? Rgba(20, 120, 132) : Rgba(10, 70, 80));
    dl->AddRectFilled(rc.Min(), rc.Max(), Fade(fill), 6);
    dl->AddRect(rc.Min(), rc.Max(), Fade(Accent(enabled ? 120 : 40)), 6, 0, 1.0f);
    Txt(f, rc.Cx(), y, enabled ? kLight : kMuted, label, AlignCenter);
    return clicked;
}

bool SettingsSlider(const char* id, std::string_view label, float& value, float min, float max,
                    float y, std::string_view valueText) {
    // The track starts at x 752 and is 146 long. While the 162-wide invisible button is held,
    // mouse x maps linearly onto min..max. For example, mouse x 825 on a 0–100 slider gives t 0.5
    // and value 50.
    constexpr float kX0 = 752, kLen = 146;
    Txt(Regular(13), kSettingsX, y, kRowText, label);
    ImGui::SetCursorScreenPos(ImVec2(744, y - 10));
    ImGui::InvisibleButton(id, ImVec2(162, 20));
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    bool changed = false;
    if (active && max != min) {
        const float t = std::clamp((ImGui::GetIO().MousePos.x - kX0) / kLen, 0.0f, 1.0f);
        const float nv = min + t * (max - min);
        // Changes of 0.0001 or less are ignored, so holding the knob still reports no change.
        if (std::fabs(nv - value) > 0.0001f) {
            value = nv;
            changed = true;
        }
    }
    // With max equal to min, the value never changes and the knob sits at the track's start.
    const float frac = max != min ? std::clamp((value - min) / (max - min), 0.0f, 1.0f) : 0.0f;
    ImDrawList* dl = DL();
    dl->AddRectFilled(ImVec2(kX0, y - 2), ImVec2(kX0 + kLen, y + 2), Fade(Rgba(20, 62, 72)), 2);
    if (frac > 0)
        dl->AddRectFilled(ImVec2(kX0, y - 2), ImVec2(kX0 + kLen * frac, y + 2), Fade(Accent(200)),
                          2);
    dl->AddCircleFilled(ImVec2(kX0 + kLen * frac, y), active ? 7.0f : 6.0f,
                        Fade(hovered || active ? kLight : kAccent), 20);
    Txt(Semibold(12.5f), 962, y, kLight, valueText, AlignRight);
    return changed;
}

bool SettingsStepper(const char* id, std::string_view label,
                     const std::vector<std::string>& options, int& index, float y) {
    Txt(Regular(13), kSettingsX, y, kRowText, label);
    ImDrawList* dl = DL();
    dl->AddRectFilled(ImVec2(786, y - 11), ImVec2(962, y + 11), Fade(kFieldFill), 6);
    dl->AddRect(ImVec2(786, y - 11), ImVec2(962, y + 11), Fade(Accent(70)), 6, 0, 1.0f);

    // The end zones step index by one within 0..count−1 and refuse a step past either end. With no
    // options, only a step down from an index above 0 is allowed.
    const int count = int(options.size());
    const bool canDown = index > 0;
    const bool canUp = index < count - 1;
    const bool disabled = InDisabledBlock();
    const std::string base(id);
    bool hovDown = false, hovUp = false, changed = false;
    if (Zone((base + "-").c_str(), {786, y - 11, 808, y + 11}, &hovDown, canDown)) {
        --index;
        changed = true;
    }
    if (Zone((base + "+").c_str(), {940, y - 11, 962, y + 11}, &hovUp, canUp)) {
        ++index;
        changed = true;
    }
    auto arrowColour = [&](bool can, bool hov) {
        if (!can) return kMuted;
        // A blocked arrow is muted; an arrow that can move lights up on hover, except inside a
        // disabled block.
        return hov && !disabled ? kLight : kLinkColour;
    };
    const Fnt arrows = Semibold(14);
    Txt(arrows, 797, y, arrowColour(canDown, hovDown), "\xE2\x80\xB9", AlignCenter);  // ‹
    Txt(arrows, 951, y, arrowColour(canUp, hovUp), "\xE2\x80\xBA", AlignCenter);      // ›
    // The option text shows only for an index in range, ellipsized to 124 pixels.
    if (index >= 0 && index < count)
        Txt(Semibold(12.5f), 874, y, kLight, options[size_t(index)], AlignCenter, 124);
    return changed;
}

}  // namespace dkl
