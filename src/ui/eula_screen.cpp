/*
 * Draws the licence agreement overlay and lays out its text. DrawEula copies the agreement state
 * out of g_mu once per frame. It returns early unless an unaccepted agreement is present, the
 * phase is signed in and no account is being added. Otherwise it shows the laid-out text, a
 * loading line, or an error with a retry link. g_eulaLines is rebuilt only when EulaLayoutKey
 * changes. DrawLines sets g_eulaReadEnd once the scroll reaches the end; only then can the box be
 * ticked, and only a tick enables the accept button. A reset flag in shared state clears the
 * layout key, the tick and the read flag, and sends the text back to the top.
 */
#include "ui/eula_screen.h"

#include <imgui.h>

#include <mutex>

#include "account/flows.h"
#include "app/state.h"
#include "ui/kit.h"
#include "util/files.h"

namespace dkl {

// Lines that DrawLines draws. They are rebuilt only when g_eulaLinesKey differs from the loaded
// document's layout key.
std::vector<EulaLine> g_eulaLines;
// Layout key of g_eulaLines. Clearing it forces a new layout at the next frame that has a loaded
// document.
std::string g_eulaLinesKey;
// Set once the text was seen to its end and never cleared except by a reset, so scrolling back up
// keeps the box tickable.
bool g_eulaReadEnd = false;
// The check box tick. Accept is enabled only with it, g_eulaReadEnd and a loaded document, and
// only while no save is busy.
bool g_eulaChecked = false;

namespace {

// A reset seen while the screen was hidden still scrolls the text back to
// the top when it shows again.
bool g_eulaScrollTop = false;

constexpr const char* kBullet = "\xE2\x80\xA2 ";  // "• "
constexpr float kWrapW = 642;
// Bullet lines wrap 16 pixels narrower than the body, which is the indent their text is drawn at.
constexpr float kBulletWrapW = 626;
// Line limit for one paragraph; past it, Wrap ends the last kept line in an ellipsis.
constexpr int kMaxLines = 1000;
// Height of every laid-out line. EulaContentHeight and DrawLines both step by this same value.
constexpr float kLineH = 20;

constexpr ImU32 kHeadLight = 0xFFF9F6EC;
constexpr ImU32 kBodyText = 0xffe8e2ce;
constexpr ImU32 kTitleCyan = 0xffece234;
constexpr ImU32 kLabelGold = 0xffe2d660;
constexpr ImU32 kDim = 0xff867c60;
constexpr ImU32 kSub = 0xffaaa080;
constexpr ImU32 kRule = 0x28ECE234;
constexpr ImU32 kErr = 0xff6e6ef0;

// Text area 668 by 346 (kEulaTextW by kEulaTextH). It is both the child window's rectangle and the
// visibility bounds in DrawLines.
constexpr Rc kText{172, 188, 172 + kEulaTextW, 188 + kEulaTextH};

ImDrawList* DL() {
    return ImGui::GetWindowDrawList();
}

// Draws text whose top edge is at top (the text rows of the agreement are
// placed by their top, like the bullet dot beside them).
void TxtTop(Fnt f, float x, float top, ImU32 colour, std::string_view text) {
    // Txt takes an anchor y that sits 0.56 of the font size below the glyph top, so adding that
    // amount puts the glyph top at top.
    Txt(f, x, top + 0.56f * f.size, colour, text);
}

// Wraps one paragraph and appends its lines. Only the first line gets firstGap and the label, so
// spacing and clause numbers appear once per paragraph. A paragraph that is empty or only spaces
// adds no line, and so no gap.
void AppendWrapped(std::vector<EulaLine>& out, Fnt f, std::string_view text, float width,
                   EulaLineKind kind, float indent, float firstGap, const std::string& label) {
    const std::vector<std::string> wrapped = Wrap(f, text, width, kMaxLines);
    for (size_t i = 0; i < wrapped.size(); ++i) {
        EulaLine l;
        l.kind = kind;
        l.text = wrapped[i];
        l.indent = indent;
        if (i == 0) {
            l.gap = firstGap;
            l.label = label;
        }
        out.push_back(std::move(l));
    }
}

// Draws g_eulaLines in a scrolling child window over kText, then updates the read flag and the
// bottom fade. Every line, drawn or not, advances the cursor by its gap and a 20-high dummy, so
// the scroll range follows EulaContentHeight.
void DrawLines(bool scrollTop) {
    PushScrollStyle();
    // Zero item spacing leaves the gaps and line dummies as the only vertical space, matching
    // EulaContentHeight.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::SetCursorScreenPos(kText.Min());
    bool fade = false;
    if (ImGui::BeginChild("##eulatext", ImVec2(kText.W(), kText.H()), false,
                          ImGuiWindowFlags_NoBackground)) {
        if (scrollTop) ImGui::SetScrollY(0);
        ImDrawList* dl = DL();
        for (const EulaLine& l : g_eulaLines) {
            if (l.gap > 0) ImGui::Dummy(ImVec2(0, l.gap));
            const ImVec2 p = ImGui::GetCursorScreenPos();
            // Lines outside the visible area only take their place.
            if (p.y + kLineH >= kText.t && p.y <= kText.b) {
                if (l.kind == EulaTitle) {
                    TxtTop(Bold(13.5f), p.x, p.y + 1, kTitleCyan, l.text);
                } else {
                    float x = p.x + l.indent;
                    // The dot goes only on a bullet's first line, the one with a gap of 3. Wrapped
                    // continuation lines have a gap of 0 and keep the indent without a dot.
                    if (l.kind == EulaBullet && l.gap > 0)
                        dl->AddCircleFilled(ImVec2(p.x + 6, p.y + 10), 2.2f, kTitleCyan, 12);
                    std::string_view rest = l.text;
                    // The label is drawn apart only while the line still starts with it. For "2.1.
                    // Текст", "2.1." is drawn in gold and " Текст" follows after the label's
                    // width.
                    if (!l.label.empty() && rest.substr(0, l.label.size()) == l.label) {
                        const Fnt lf = Semibold(13);
                        TxtTop(lf, x, p.y + 2, kLabelGold, l.label);
                        x += TextWidth(lf, l.label);
                        rest.remove_prefix(l.label.size());
                    }
                    TxtTop(Regular(13), x, p.y + 2, kBodyText, rest);
                }
            }
            ImGui::Dummy(ImVec2(654, kLineH));
        }
        // Bottom margin of 10, the same 10 that EulaContentHeight starts from.
        ImGui::Dummy(ImVec2(0, 10));
        const float contentH = EulaContentHeight(g_eulaLines);
        // A scroll set this frame takes effect at the next one.
        const float sy = scrollTop ? 0 : ImGui::GetScrollY(), smax = ImGui::GetScrollMaxY();
        // The only place the read flag is set; only a reset in DrawEula clears it.
        if (EulaSeenToEnd(contentH, sy, smax)) g_eulaReadEnd = true;
        fade = EulaFadeShown(contentH, sy, smax);
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
    PopScrollStyle();
    // Drawn on the overlay's list after the child window ends: a band over the lower 28 pixels of
    // the text area, clear at its top and nearly opaque at its bottom.
    if (fade)
        DL()->AddRectFilledMultiColor(ImVec2(172, 506), ImVec2(828, 534), 0x001B1302, 0x001B1302,
                                      0xeb1b1302, 0xeb1b1302);
}

}  // namespace

// Returns all of the screen state to its start values, including the file-local scroll flag.
void ResetEulaScreenForTest() {
    g_eulaLines.clear();
    g_eulaLinesKey.clear();
    g_eulaReadEnd = false;
    g_eulaChecked = false;
    g_eulaScrollTop = false;
}

// The text width is part of the key, so a different width lays the text out anew. For example,
// version "3" gives "3|668".
std::string EulaLayoutKey(const std::string& version) {
    return version + "|" + std::to_string(int(kEulaTextW));
}

// The label is the first word when it starts with a digit, ends in a period and is 1 to 7 bytes
// long. "2.1. Текст" gives "2.1."; "2.1 Текст", a first word that does not start with a digit, or
// an item with no space gives empty.
std::string EulaClauseLabel(std::string_view item) {
    const size_t sp = item.find(' ');
    if (sp == std::string_view::npos || sp > 7 || sp == 0) return "";
    if (item[0] < '0' || item[0] > '9') return "";
    if (item[sp - 1] != '.') return "";
    return std::string(item.substr(0, sp));
}

// Gaps: intro paragraphs 8 apart with none above the first, section titles 20, the first item 6
// below its title, and later items 7 apart. Bullets are 3 apart and lose their prefix. A bullet
// also clears first, so a clause after a bullet gets 7.
std::vector<EulaLine> LayoutEula(const EulaDoc& doc) {
    std::vector<EulaLine> out;
    const Fnt body = Regular(13);
    for (const std::string& para : doc.intro)
        AppendWrapped(out, body, para, kWrapW, EulaBody, 0, out.empty() ? 0 : 8, "");
    for (const EulaSection& sec : doc.sections) {
        AppendWrapped(out, Bold(13.5f), sec.title, kWrapW, EulaTitle, 0, 20, "");
        bool first = true;
        for (const std::string& item : sec.items) {
            const std::string_view iv = item;
            // An item counts as a bullet when it starts with the 4 bytes of kBullet; those 4 bytes
            // are cut before wrapping.
            if (iv.size() > 3 && iv.substr(0, 4) == kBullet) {
                AppendWrapped(out, body, iv.substr(4), kBulletWrapW, EulaBullet, 16, 3, "");
            } else {
                AppendWrapped(out, body, iv, kWrapW, EulaBody, 0, first ? 6 : 7,
                              EulaClauseLabel(iv));
            }
            first = false;
        }
    }
    return out;
}

// Worked example: two lines with gaps 0 and 8 give 10 + 20 + 28 = 58.
float EulaContentHeight(const std::vector<EulaLine>& lines) {
    float h = 10;
    for (const EulaLine& l : lines) h += l.gap + kLineH;
    return h;
}

// Text taller than the area, with a scroll range still 0, does not count as read. With a range of
// 500, a scroll of 496 or more counts.
bool EulaSeenToEnd(float contentHeight, float scrollY, float scrollMaxY) {
    if (contentHeight <= kEulaTextH) return true;
    return scrollMaxY > 0 && scrollY >= scrollMaxY - 4;
}

// Uses the same 4-pixel margin as EulaSeenToEnd. For tall text with a range above 0, the fade goes
// exactly when the text counts as read.
bool EulaFadeShown(float contentHeight, float scrollY, float scrollMaxY) {
    return contentHeight > kEulaTextH && scrollY < scrollMaxY - 4;
}

std::string EulaSubtitle(const EulaDoc& doc) {
    return doc.subtitle.empty() ? std::string("Условия использования игры Draskel") : doc.subtitle;
}

// The date part appears only with a date: "Редакция от <date>   ·   Аккаунт: <login>".
std::string EulaInfoLine(const std::string& date, const std::string& login) {
    std::string s;
    if (!date.empty()) s = "Редакция от " + date + "   ·   ";
    return s + "Аккаунт: " + login;
}

void DrawEula(int phase) {
    bool pending = false, reset = false;
    EulaDoc doc;
    std::string msg, login;
    {
        // All shared fields are copied under one lock, and the reset flag is consumed in the same
        // step. A reset is therefore handled once, even on a frame where the screen stays hidden.
        std::lock_guard lk(g_mu);
        pending = g_eula.present && !g_eula.accepted;
        doc = g_eulaDoc;
        msg = g_eulaMsg;
        login = g_account;
        reset = g_eulaReset;
        g_eulaReset = false;
    }
    if (reset) {
        g_eulaScrollTop = true;
        g_eulaLinesKey.clear();
        g_eulaChecked = false;
        g_eulaReadEnd = false;
    }
    if (!pending || !IsSignedIn(phase) || g_addMode) return;
    // While the agreement shows, the account menu is kept closed.
    g_accMenu = false;

    // A fetch is requested only while neither a document nor an error is held, and not while
    // g_shot is set. The retry link empties g_eulaDoc, which brings this branch back.
    if (!doc.ok && doc.error.empty() && !g_shot) FetchEulaAsync();

    BeginOverlay("##eula", {0, 64, 1000, 666});
    ImDrawList* dl = DL();
    dl->AddRectFilled(ImVec2(0, 64), ImVec2(1000, 666), 0xcd0c0800);
    PanelFrame(dl, {140, 80, 860, 652});

    Txt(Bold(17), 172, 114, kHeadLight, "ЛИЦЕНЗИОННОЕ СОГЛАШЕНИЕ");
    Txt(Regular(12.5f), 172, 138, kSub, EulaSubtitle(doc), AlignLeft, 526);
    if (!doc.url.empty() &&
        Link("##eulaweb", Regular(12), 828, 114, "Открыть на сайте", AlignRight, kLabelGold))
        OpenUrl(doc.url);
    Txt(Regular(11.5f), 172, 160, kDim, EulaInfoLine(doc.date, login), AlignLeft, 656);
    dl->AddLine(ImVec2(172, 176), ImVec2(828, 176), kRule, 1.0f);

    if (doc.ok) {
        const std::string key = EulaLayoutKey(doc.version);
        if (key != g_eulaLinesKey) {
            g_eulaLines = LayoutEula(doc);
            g_eulaLinesKey = key;
        }
        DrawLines(g_eulaScrollTop);
        g_eulaScrollTop = false;
    } else if (g_eulaLoading || doc.error.empty()) {
        Txt(Regular(13), 506, 361, kSub, "Загружаем текст соглашения…", AlignCenter);
    } else {
        Txt(Regular(13), 506, 349, kErr, "Не удалось загрузить соглашение: " + doc.error,
            AlignCenter, 648);
        if (Link("##eularetry", Semibold(12.5f), 506, 375, "Повторить", AlignCenter, kLabelGold)) {
            // An empty document has no error, so the next frame requests the text again.
            std::lock_guard lk(g_mu);
            g_eulaDoc = EulaDoc();
        }
    }

    dl->AddLine(ImVec2(172, 546), ImVec2(828, 546), kRule, 1.0f);

    // Check box row.
    const bool busy = g_eulaBusy;
    const bool tickable = doc.ok && g_eulaReadEnd && !busy;
    const Fnt labelFont = Regular(13);
    const char* label = "Я прочитал(а) соглашение и принимаю его условия";
    bool checkHovered = false;
    // The click zone covers the box and its label. A click flips the tick only while tickable.
    if (Zone("##eulacheck", {169, 559, 196 + TextWidth(labelFont, label), 581}, &checkHovered,
             tickable))
        g_eulaChecked = !g_eulaChecked;
    // Hover is dropped when the box is not tickable, so neither the border nor the label lights
    // up.
    checkHovered = checkHovered && tickable;
    const Rc box{172, 563, 186, 577};
    dl->AddRectFilled(box.Min(), box.Max(), 0xff221800, 3);
    dl->AddRect(box.Min(), box.Max(),
                checkHovered ? 0xc8ece234 : (tickable ? 0x78ECE234 : 0x2DECE234), 3, 0, 1.2f);
    // The tick is drawn only while tickable. During a save, the box looks empty even if
    // g_eulaChecked is set.
    Checkmark(box, tickable && g_eulaChecked, false);
    Txt(labelFont, 196, 570, checkHovered ? kHeadLight : (tickable ? kBodyText : kDim), label);
    if (doc.ok && !g_eulaReadEnd)
        Txt(Regular(11.5f), 828, 570, 0xff5abef0, "Дочитайте текст до конца", AlignRight);

    // Decline.
    const Rc no{172, 596, 342, 632};
    bool noHovered = false;
    // Decline stays usable at any time except while a save is busy.
    const bool noClicked = Zone("##eulano", no, &noHovered, !busy);
    dl->AddRectFilled(no.Min(), no.Max(), !busy && noHovered ? 0x16ECE234 : 0xc8221800, 7);
    dl->AddRect(no.Min(), no.Max(), noHovered ? 0x96ece234 : 0x3CECE234, 7, 0, 1.0f);
    Txt(Semibold(13), 257, 614, noHovered ? kHeadLight : kBodyText, "Не принимаю", AlignCenter);
    if (!busy && noHovered) Tip("Выйти из аккаунта. Играть без принятия соглашения нельзя");

    // Accept.
    const Rc yes{618, 596, 828, 632};
    const bool yesEnabled = tickable && g_eulaChecked;
    bool yesHovered = false;
    const bool yesClicked = Zone("##eulayes", yes, &yesHovered, yesEnabled);
    if (yesEnabled) {
        Glow(yes);
        dl->AddRectFilled(yes.Min(), yes.Max(), 0xffece234, 7);
        if (yesHovered)
            dl->AddRectFilled(yes.Min(), yes.Max(),
                              ImGui::IsMouseDown(ImGuiMouseButton_Left) ? 0x28000000 : 0x32FFFFFF,
                              7);
    } else {
        dl->AddRectFilled(yes.Min(), yes.Max(), 0x26ECE234, 7);
    }
    // While busy, the accept button shows the saving label and cannot be clicked, because tickable
    // is false.
    Txt(Bold(14), 723, 614, yesEnabled ? 0xff2a2203 : kDim, busy ? "СОХРАНЯЕМ…" : "ПРИНИМАЮ",
        AlignCenter);

    // An error message replaces the default note in the space between the two buttons.
    if (!msg.empty())
        Txt(Regular(11.5f), 480, 614, kErr, msg, AlignCenter, 256);
    else
        Txt(Regular(11.5f), 480, 614, kDim, "Принятие сохраняется за аккаунтом", AlignCenter, 256);

    EndOverlay();

    // Clicks are acted on only after EndOverlay. Decline signs the account out through ForgetLogin
    // with the reason text; accept starts the save.
    if (noClicked)
        ForgetLogin("без принятия лицензионного соглашения играть нельзя");
    else if (yesClicked)
        StartEulaAccept();
}

}  // namespace dkl
