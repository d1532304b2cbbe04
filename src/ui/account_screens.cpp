/*
 * Draws the account panel: the guest login form, the signed-in card, the header link and the
 * saved-account dropdown, plus pure helpers that pick labels, fonts and geometry from the phase
 * and row counts. Drawing reads shared UI globals (g_login, g_pass, g_addMode, g_accMenu,
 * g_focusLogin) directly. Status and account lists are copied under g_mu through StatusCopy and
 * AccountRows before use. Clicks hand off to account flows such as StartClear, StartWebClear,
 * StartSwitch, ForgetSaved and ForgetLogin. The header link toggles g_accMenu; the menu's add row
 * sets g_addMode and g_focusLogin, and the next guest-form frame consumes that flag to place
 * focus.
 */
#include "ui/account_screens.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "account/flows.h"
#include "app/state.h"
#include "config/prefs.h"
#include "game/copies.h"
#include "gfx/window.h"
#include "ui/kit.h"
#include "ui/main_screen.h"
#include "util/files.h"

namespace dkl {
namespace L {
// These are fixed screen rectangles of the panel layout. BtnLogin serves both the login and the
// logout button.
constexpr Rc FLogin{551, 341, 743, 371};
constexpr Rc FPass{551, 382, 743, 411};
constexpr Rc Eye{714, 384, 741, 409};
constexpr Rc Check{551, 423, 565, 437};
constexpr Rc BtnLogin{551, 454, 743, 492};
}  // namespace L

namespace {

constexpr ImU32 kEyeIdle = Rgba(137, 178, 192);
constexpr ImU32 kCoverFill = Rgba(0, 24, 34);

// Menu geometry.
constexpr float kMenuL = 545, kMenuR = 868, kMenuTop = 334;
constexpr float kListX = 551, kListTop = 342, kListW = 311;
// Rows step by 44 but are 41 high, which leaves a 3-unit gap between row backgrounds.
constexpr float kRowStep = 44, kRowH = 41;
// With more than this many saved accounts, the list scrolls instead of growing.
constexpr int kMaxShown = 6;

// Panel header: the title's left end, the right end of the accounts link and
// the least room between the two.
constexpr float kTitleX = 575, kHeaderRight = 743, kTitleGap = 4;

ImDrawList* DL() {
    return ImGui::GetWindowDrawList();
}

// Covers the crossed-out eye painted in the background's password frame.
void CoverPaintedEye() {
    // The fill sits inside the Eye zone and hides the painted glyph, so the open eye drawn next
    // does not overlap it.
    DL()->AddRectFilled(ImVec2(716, 387), ImVec2(739, 406), kCoverFill);
}

// Two quadratic curves meet at ±7.5 around the centre to form the eye outline, and the circle is
// the pupil.
void DrawOpenEye(bool hovered) {
    const ImU32 c = hovered ? kLight : kEyeIdle;
    const float cx = 727.5f, cy = 396.5f;
    ImDrawList* dl = DL();
    dl->AddBezierQuadratic(ImVec2(cx - 7.5f, cy), ImVec2(cx, cy - 7.5f), ImVec2(cx + 7.5f, cy), c,
                           1.4f);
    dl->AddBezierQuadratic(ImVec2(cx - 7.5f, cy), ImVec2(cx, cy + 7.5f), ImVec2(cx + 7.5f, cy), c,
                           1.4f);
    dl->AddCircle(ImVec2(cx, cy), 2.6f, c, 16, 1.4f);
}

// The check box label and the link right of it share a narrow row; when the
// faces are wider than the row was laid out for, the link's text shrinks
// (to 11 at least) so the two never run into each other.
Fnt RowLinkFont(std::string_view text) {
    // room runs from 8 units past the check-box label's end to 743. For example, a text width of
    // 120 against a room of 100 gives 12.5 × 100 / 120 ≈ 10.4, which is raised to 11. The w > 0
    // test avoids dividing by zero.
    const float labelEnd = 573 + TextWidth(Regular(12.5f), "Запомнить меня");
    const float room = 743 - (labelEnd + 8);
    Fnt f = Regular(12.5f);
    const float w = TextWidth(f, text);
    if (w > room && w > 0) f.size = std::max(11.0f, f.size * room / w);
    return f;
}

// The panel's button face carries a painted arrow at its right end; a label
// wider than the room left of it shrinks instead of running over the arrow.
Fnt ButtonLabelFont(std::string_view text) {
    // kRoom is 122. For example, a label 150 wide at 14.5 shrinks to 14.5 × 122 / 150 ≈ 11.8; the
    // 11.5 floor can still exceed the room.
    constexpr float kRoom = 2 * (702 - 641);  // centred at 641, clear of the arrow
    Fnt f = Bold(14.5f);
    const float w = TextWidth(f, text);
    if (w > kRoom) f.size = std::max(11.5f, f.size * kRoom / w);
    return f;
}

// The "remember" check box row shared by the form and the card.
void RememberRow() {
    bool hovered = false;
    // A click toggles the preference. Outside the demonstration, preferences and known sign-ins
    // are written at once.
    if (Zone("##remember", {549, 420, 668, 440}, &hovered)) {
        UserPrefs().remember = !UserPrefs().remember;
        // The demonstration never writes preferences or sign-ins.
        if (!g_shot) {
            PrefsSave();
            SaveKnownNow();
        }
    }
    Checkmark(L::Check, UserPrefs().remember, hovered);
    Txt(Regular(12.5f), 573, 430, hovered ? kLight : kRowText, "Запомнить меня");
}

// The copy is taken under the lock so drawing works from a snapshot.
void StatusCopy(std::string& status, bool& isError) {
    std::lock_guard lk(g_mu);
    status = g_status;
    isError = g_statusIsError;
}

// Info and Hint share amber; None and any other kind fall back to kLight.
ImU32 MessageColour(MsgKind k) {
    switch (k) {
        case MsgKind::Error:
            return kErrorRed;
        case MsgKind::Info:
        case MsgKind::Hint:
            return kAmber;
        default:
            return kLight;
    }
}

// Length of the UTF-8 sequence led by byte c, as the avatar rule counts it.
size_t SeqLen(unsigned char c) {
    // Continuation bytes (10xxxxxx) and bytes from 0xF8 up also fall through to 4; AvatarLetter
    // clips the result to the login's length.
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    return 4;
}

// t is the row top and c its vertical centre. A non-current row's click zone stops 30 units short
// of the right edge so the forget cross gets its own zone. The current row has no cross and is not
// clickable, and busy phases disable both zones.
void DrawMenuRow(const AccRow& row, int index, float x0, float t, float width, int phase) {
    const float x1 = x0 + width;
    const float c = t + 20.5f;
    const bool busy = IsBusyPhase(phase);
    const bool clickable = !row.current && !busy;
    ImDrawList* dl = DL();

    char id[32];
    // The row index is part of the ID so each row's zones stay distinct.
    std::snprintf(id, sizeof id, "##accrow%d", index);
    bool rowHovered = false;
    const Rc rowRc{x0, t, row.current ? x1 : x1 - 30, t + kRowH};
    const bool rowClicked = Zone(id, rowRc, &rowHovered, clickable);

    bool xHovered = false, xClicked = false;
    if (!row.current && !busy) {
        std::snprintf(id, sizeof id, "##accx%d", index);
        xClicked = Zone(id, {x1 - 26, c - 11, x1 - 4, c + 11}, &xHovered);
    }

    // The current row always gets a fixed tint; other rows are tinted only while hovered and
    // clickable.
    if (row.current)
        dl->AddRectFilled(ImVec2(x0, t), ImVec2(x1, t + kRowH), Accent(14), 7);
    else if (clickable && (rowHovered || xHovered))
        dl->AddRectFilled(ImVec2(x0, t), ImVec2(x1, t + kRowH), Accent(26), 7);

    // Avatar with the login's first character.
    const ImVec2 av(x0 + 19, c);
    dl->AddCircleFilled(av, 14, row.current ? Accent(40) : Rgba(0, 30, 42), 32);
    dl->AddCircle(av, 14, Accent(row.current ? 200 : 80), 32, 1.2f);
    Txt(Semibold(13), av.x, c, row.current ? kLight : kRowText, AvatarLetter(row.login),
        AlignCenter);

    // The login is clipped to width - 170, which leaves room for the right-hand marks.
    Txt(Semibold(12.5f), x0 + 42, c, kLight, row.login, AlignLeft, width - 170);

    // markEnd is where the in-game pill must end: 22 left of the "сейчас" mark, or 12 left of the
    // "Войти" text.
    float markEnd;  // right end of the in-game pill
    if (row.current) {
        const Fnt f = Regular(11.5f);
        const float left = x1 - 10 - TextWidth(f, "сейчас");
        Txt(f, x1 - 10, c, kGreen, "сейчас", AlignRight);
        StatusDot(left - 9, c, kGreen, Rgba(6, 34, 44));
        markEnd = left - 22;
    } else {
        const ImVec2 xc(x1 - 15, c);
        if (xHovered) dl->AddCircleFilled(xc, 10, Rgba(240, 110, 110, 40), 24);
        const ImU32 xcol = xHovered ? kLight : kMuted;
        dl->AddLine(ImVec2(xc.x - 4, xc.y - 4), ImVec2(xc.x + 4, xc.y + 4), xcol, 1.4f);
        dl->AddLine(ImVec2(xc.x - 4, xc.y + 4), ImVec2(xc.x + 4, xc.y - 4), xcol, 1.4f);
        const Fnt f = Semibold(12);
        Txt(f, x1 - 32, c, rowHovered && clickable ? kLight : kLinkColour, "Войти", AlignRight);
        markEnd = x1 - 32 - TextWidth(f, "Войти") - 12;
    }

    // The pill is the text width plus 14 of padding, right-aligned at markEnd, with the text
    // centred inside it.
    if (row.inGame > 0) {
        const Fnt f = Regular(10.5f);
        const std::string text = InGameText(row.inGame);
        const float w = TextWidth(f, text) + 14;
        const ImVec2 a(markEnd - w, c - 8), b(markEnd, c + 8);
        dl->AddRectFilled(a, b, Rgba(240, 190, 90, 30), 8);
        dl->AddRect(a, b, Rgba(240, 190, 90, 110), 8, 0, 1.0f);
        Txt(f, markEnd - w / 2, c, kAmber, text, AlignCenter);
    }

    if (xHovered) {
        Tip("Забыть вход в этот аккаунт на этом компьютере");
    } else if (clickable && rowHovered) {
        Tip("Переключиться без пароля: вход уже подтверждён на этом компьютере");
    }

    // The two zones do not overlap; the cross is checked first, so it wins.
    if (xClicked) {
        ForgetSaved(row.device);
    } else if (rowClicked) {
        StartSwitch(SavedAccount{row.login, row.device});
    }
}

}  // namespace

// --- Choices -------------------------------------------------------------

bool IsBusyPhase(int phase) {
    // Launching counts as busy here, but LoginFieldsUsable still allows the fields during it.
    return phase == Boot || phase == Clearing || phase == Launching;
}

bool LoginFieldsUsable(int phase) {
    return phase != Boot && phase != Clearing;
}

const char* LoginTitle(bool addMode) {
    return addMode ? "ДОБАВИТЬ АККАУНТ" : "ВХОД В АККАУНТ";
}

const char* LoginHeaderTitle(bool addMode, float linkLeft) {
    const char* full = LoginTitle(addMode);
    // The full title is kept only if its right end plus the gap fits before linkLeft; otherwise
    // the short form is used.
    if (kTitleX + TextWidth(Bold(13), full) + kTitleGap <= linkLeft) return full;
    return addMode ? "ДОБАВИТЬ" : "ВХОД";
}

const char* LoginButtonLabel(int phase, bool webWaiting) {
    if (phase == Boot) return "ПРОВЕРЯЕМ ВХОД…";
    if (phase == Clearing) return webWaiting ? "ЖДЁМ БРАУЗЕР…" : "ПРОВЕРЯЕМ…";
    return "ВОЙТИ";
}

// The button is enabled only in a usable phase with both login and password non-empty.
bool LoginButtonEnabled(int phase, std::string_view login, std::string_view pass) {
    return LoginFieldsUsable(phase) && !login.empty() && !pass.empty();
}

// The button is dimmed only when the phase is usable but a field is empty. In Boot or Clearing it
// is disabled but drawn undimmed, with the waiting label.
bool LoginButtonDimmed(int phase, std::string_view login, std::string_view pass) {
    return LoginFieldsUsable(phase) && !LoginButtonEnabled(phase, login, pass);
}

bool IsRussianLayoutName(std::string_view groupName) {
    // The keyboard layout name is matched by its prefix.
    return groupName.starts_with("Russian");
}

KeyboardState QueryKeyboardState() {
    const WinKeyboard w = WinKeyboardState();
    return {w.capsLock, IsRussianLayoutName(w.layout)};
}

const char* KeyboardHint(const KeyboardState& k) {
    if (k.capsLock && k.russianLayout) return "Caps Lock и русская раскладка";
    if (k.capsLock) return "Включён Caps Lock";
    if (k.russianLayout) return "Русская раскладка клавиатуры";
    // The empty string means no hint, so LoginMessage falls through to the status.
    return "";
}

MessageLine LoginMessage(std::string_view hint, const std::string& status, bool statusIsError) {
    // The keyboard hint takes precedence over the status line.
    if (!hint.empty()) return {MsgKind::Hint, std::string(hint)};
    if (!status.empty()) return {statusIsError ? MsgKind::Error : MsgKind::Info, status};
    return {};
}

const char* CardNote(bool remember) {
    return remember ? "Вход сохранён на этом компьютере" : "Вход до закрытия лаунчера";
}

std::string AccountsLinkText(int phase, bool addMode, size_t rowCount) {
    // In add mode the link is "Отмена" unless busy. When signed in, its wording depends on whether
    // more than one row exists. For a guest it is empty with no rows, or shows the count, e.g.
    // "Сохранённые: 3".
    if (addMode) return IsBusyPhase(phase) ? "" : "Отмена";
    if (IsSignedIn(phase)) return rowCount > 1 ? "Сменить аккаунт" : "Ещё аккаунт";
    if (rowCount == 0) return "";
    return "Сохранённые: " + std::to_string(rowCount);
}

float AccountsLinkLeft(int phase, bool addMode, size_t rowCount) {
    const std::string text = AccountsLinkText(phase, addMode, rowCount);
    // No link gives the title the whole width up to the header's right end.
    if (text.empty()) return kHeaderRight;
    const float w = TextWidth(Regular(12), text);
    // The cancel link has no triangle, so only its text width is subtracted.
    if (addMode) return kHeaderRight - w;
    // The text, the triangle after it and the zone's margin.
    return kHeaderRight - (w + 10) - 4;
}

// The count is capped at kMaxShown; extra rows scroll.
int MenuShownRows(size_t rowCount) {
    return int(std::min<size_t>(rowCount, kMaxShown));
}

float MenuAddTop(size_t rowCount) {
    // For example, 3 rows put the add row at 342 + 44 × 3 + 8 = 482.
    if (rowCount == 0) return kListTop;
    return kListTop + kRowStep * float(MenuShownRows(rowCount)) + 8;
}

float MenuBottom(size_t rowCount) {
    // With 3 rows the bottom is 412 + 132 = 544, which encloses the add row at 482 and its second
    // text line at 524.
    if (rowCount == 0) return 404;
    return 412 + kRowStep * float(MenuShownRows(rowCount));
}

std::string AvatarLetter(std::string_view login) {
    if (login.empty()) return "?";
    const unsigned char c = static_cast<unsigned char>(login[0]);
    // Only ASCII lower case is raised. Any other first character is returned as its whole byte
    // sequence unchanged, so "ivan" gives "I" and a Cyrillic login keeps its first letter as is.
    if (c >= 'a' && c <= 'z') return std::string(1, char(c - 'a' + 'A'));
    return std::string(login.substr(0, std::min(SeqLen(c), login.size())));
}

std::string InGameText(int count) {
    if (count <= 0) return "";
    // A count of 1 gives "в игре"; 3 gives "в игре ×3".
    if (count == 1) return "в игре";
    return "в игре ×" + std::to_string(count);
}

std::vector<AccRow> BuildAccountRows(const std::vector<SavedAccount>& known,
                                     const std::string& account,
                                     const std::vector<std::string>& runningLogins) {
    std::vector<AccRow> rows;
    rows.reserve(known.size());
    // Each known account yields one row. It is current when an account is set and SameLogin
    // matches, and inGame counts the running clients with the same login.
    for (const SavedAccount& k : known) {
        AccRow r;
        r.login = k.login;
        r.device = k.device;
        r.current = !account.empty() && SameLogin(account, k.login);
        r.inGame = int(std::count_if(runningLogins.begin(), runningLogins.end(),
                                     [&](const std::string& l) { return SameLogin(l, k.login); }));
        rows.push_back(std::move(r));
    }
    // stable_partition moves current rows to the top and keeps the saved order among the rest.
    std::stable_partition(rows.begin(), rows.end(), [](const AccRow& r) { return r.current; });
    return rows;
}

// Running logins are copied under g_mu, so the rows returned are a snapshot that stays valid after
// unlock.
std::vector<AccRow> AccountRows() {
    std::lock_guard lk(g_mu);
    std::vector<std::string> running;
    running.reserve(g_running.size());
    for (const RunningClient& c : g_running) running.push_back(c.login);
    return BuildAccountRows(g_known, g_account, running);
}

// --- Drawing -------------------------------------------------------------

void DrawAccountsLink(int phase) {
    const bool busy = IsBusyPhase(phase);
    // In add mode the header shows only "Отмена", hidden while busy; clicking it leaves add mode
    // and clears the status.
    if (g_addMode) {
        if (busy) return;
        if (Link("##addcancel", Regular(12), 743, 321, "Отмена", AlignRight, kSecondary)) {
            g_addMode = false;
            SetStatus("", false);
        }
        return;
    }
    // Rows are rebuilt every frame, which takes g_mu once per call.
    const std::string text = AccountsLinkText(phase, false, AccountRows().size());
    if (text.empty()) return;
    const Fnt f = Regular(12);
    const float w = TextWidth(f, text);
    // This matches AccountsLinkLeft: the text plus 10 for the triangle, and the zone starts 4
    // further left.
    const float left = 743 - (w + 10);
    bool hovered = false;
    // The zone is disabled while busy; a click toggles the dropdown.
    if (Zone("##accmenu", {left - 4, 312, 745, 330}, &hovered, !busy)) g_accMenu = !g_accMenu;
    const bool open = g_accMenu;
    const ImU32 col = busy ? kMuted : (hovered || open ? kLight : kLinkColour);
    Txt(f, left, 321, col, text);
    // The triangle points up while the menu is open and down while it is closed.
    if (open)
        DL()->AddTriangleFilled(ImVec2(736, 323), ImVec2(743, 323), ImVec2(739.5f, 318.5f), col);
    else
        DL()->AddTriangleFilled(ImVec2(736, 319), ImVec2(743, 319), ImVec2(739.5f, 323.5f), col);
}

void DrawLoginGuest(int phase) {
    // The accounts link keeps its place; a title that would run under it
    // gives way to its short form.
    const float linkLeft = AccountsLinkLeft(phase, g_addMode, AccountRows().size());
    Txt(Bold(13), kTitleX, 321, kLight, LoginHeaderTitle(g_addMode, linkLeft));
    DrawAccountsLink(phase);

    const bool usable = LoginFieldsUsable(phase);
    bool focusPass = false;
    bool focusLoginField = false;
    // exchange consumes the one-shot focus request only when the fields are usable; otherwise the
    // request waits for a later frame. An empty login gets focus, otherwise the password does.
    if (usable && g_focusLogin.exchange(false)) {
        if (g_login[0] == 0)
            focusLoginField = true;
        else
            focusPass = true;
    }

    ImGui::BeginDisabled(!usable);
    if (focusLoginField) ImGui::SetKeyboardFocusHere();
    GhostInput("##login", "Логин или email", g_login, sizeof g_login, 584, 737, L::FLogin);
    int passFlags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (!g_showPass) passFlags |= ImGuiInputTextFlags_Password;
    if (focusPass) ImGui::SetKeyboardFocusHere();
    const bool passEnter =
        GhostInput("##pass", "Пароль", g_pass, sizeof g_pass, 584, 712, L::FPass, passFlags);
    // IsItemActive refers to the last submitted item, so this must follow the password field
    // directly.
    const bool passEditing = ImGui::IsItemActive();
    ImGui::EndDisabled();

    const char* hint = "";
    // The layout and Caps Lock hint appears only while the password field is being edited.
    if (passEditing) hint = KeyboardHint(QueryKeyboardState());

    bool eyeHovered = false;
    // The eye zone lies outside the disabled block, so showing or hiding the password still works
    // while the fields are disabled.
    if (Zone("##eye", L::Eye, &eyeHovered)) g_showPass = !g_showPass;
    if (g_showPass) {
        CoverPaintedEye();
        DrawOpenEye(eyeHovered);
    }

    RememberRow();
    if (Link("##forgot", RowLinkFont("Забыли пароль?"), 743, 430, "Забыли пароль?", AlignRight,
             kLinkColour))
        OpenUrl(Links().forgot);

    const bool enabled = LoginButtonEnabled(phase, g_login, g_pass);
    bool btnHovered = false;
    const bool clicked = Zone("##dologin", L::BtnLogin, &btnHovered, enabled);
    const bool dimmed = LoginButtonDimmed(phase, g_login, g_pass);
    ButtonFx(L::BtnLogin, 6, btnHovered && enabled, !dimmed);
    const char* label = LoginButtonLabel(phase, g_webWaiting);
    Txt(ButtonLabelFont(label), 641, 473, kButtonLabel, label, AlignCenter);
    // Either a button click or Enter in the password field starts sign-in, but only while the
    // button is enabled.
    if (enabled && (clicked || passEnter)) StartClear();

    std::string status;
    bool isError = false;
    StatusCopy(status, isError);
    const MessageLine msg = LoginMessage(hint, status, isError);
    if (msg.kind != MsgKind::None)
        Txt(Regular(11.5f), 647, 503, MessageColour(msg.kind), msg.text, AlignCenter, 196);

    // The web link moves down when a message line occupies the space above it.
    const float linkY = msg.kind != MsgKind::None ? 518 : 509;
    // While web sign-in is waiting, the link becomes a cancel that sets g_webCancel. Otherwise it
    // is offered only when the fields are usable.
    if (g_webWaiting) {
        if (Link("##webcancel", Regular(12), 647, linkY, "Отменить вход через сайт", AlignCenter,
                 kSecondary))
            g_webCancel = true;
    } else if (usable) {
        if (Link("##web", Regular(12), 647, linkY, "Войти через сайт — без пароля", AlignCenter,
                 kLinkColour))
            StartWebClear();
    }
}

void DrawLoginAuthed(int phase) {
    Txt(Bold(13), 575, 321, kLight, "АККАУНТ");
    DrawAccountsLink(phase);

    Txt(Semibold(13.5f), 584, 356, kLight, AccountCopy(), AlignLeft, 153);
    // The card has no password field, so the painted eye is always covered.
    CoverPaintedEye();
    Txt(Regular(12), 584, 396.5f, kSecondary, CardNote(UserPrefs().remember), AlignLeft, 153);

    RememberRow();
    if (Link("##cabinet", RowLinkFont("Личный кабинет"), 743, 430, "Личный кабинет", AlignRight,
             kLinkColour))
        OpenUrl(Links().cabinet);

    // Logging out is blocked only while a client is launching.
    const bool enabled = phase != Launching;
    bool hovered = false;
    const bool clicked = Zone("##logout", L::BtnLogin, &hovered, enabled);
    ButtonFx(L::BtnLogin, 6, hovered && enabled, enabled);
    Txt(ButtonLabelFont("ВЫЙТИ ИЗ АККАУНТА"), 641, 473, kButtonLabel, "ВЫЙТИ ИЗ АККАУНТА",
        AlignCenter);
    if (clicked) ForgetLogin("");

    std::string status;
    bool isError = false;
    StatusCopy(status, isError);
    // Any status text replaces the green "Вход выполнен" line.
    if (!status.empty()) {
        Txt(Regular(11.5f), 647, 509, isError ? kErrorRed : kAmber, status, AlignCenter, 196);
    } else {
        const Fnt f = Regular(12);
        const char* text = "Вход выполнен";
        // left is the start of the text centred at 653, so the dot sits 12 units before it.
        const float left = 653 - TextWidth(f, text) / 2;
        Txt(f, 653, 509, kGreen, text, AlignCenter);
        StatusDot(left - 12, 509, kGreen, Rgba(1, 19, 28));
    }
}

void DrawAccountMenu(int phase) {
    const std::vector<AccRow> rows = AccountRows();
    const size_t count = rows.size();
    const int shown = MenuShownRows(count);
    const float bottom = MenuBottom(count);
    const bool busy = IsBusyPhase(phase);

    // The overlay spans the whole window so a click anywhere can be tested against the panel.
    BeginOverlay("##accoverlay", {0, 0, 1000, 666});
    {
        const ImVec2 m = ImGui::GetIO().MousePos;
        // A click outside the panel rectangle or a fresh Escape press closes the menu; clicks on
        // rows fall inside.
        const bool inside = m.x >= kMenuL && m.x < kMenuR && m.y >= kMenuTop && m.y < bottom;
        if ((ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !inside) ||
            ImGui::IsKeyPressed(ImGuiKey_Escape, false))
            g_accMenu = false;

        ImDrawList* dl = DL();
        // The shadow is offset below the panel and drawn first so the panel covers most of it.
        dl->AddRectFilled(ImVec2(547, 342), ImVec2(870, bottom + 10), Rgba(0, 0, 0, 110), 12);
        const ImU32 panel = Rgba(3, 22, 31, 252);
        dl->AddRectFilled(ImVec2(kMenuL, kMenuTop), ImVec2(kMenuR, bottom), panel, 10);
        dl->AddRect(ImVec2(kMenuL, kMenuTop), ImVec2(kMenuR, bottom), Accent(95), 10, 0, 1.2f);
        // The notch on the top edge is filled with the panel colour and outlined on two sides, so
        // it joins the border.
        const ImVec2 b0(798, 334.5f), b1(806, 327), b2(814, 334.5f);
        dl->AddTriangleFilled(b0, b1, b2, panel);
        dl->AddLine(b0, b1, Accent(95), 1.2f);
        dl->AddLine(b1, b2, Accent(95), 1.2f);

        if (count > 0) {
            const bool scrolls = count > size_t(kMaxShown);
            // When the list scrolls, rows are 10 narrower to leave room for the scrollbar.
            const float rowW = scrolls ? kListW - 10 : kListW;
            // The child window's height shows at most kMaxShown rows; every row is drawn and the
            // child clips the rest.
            const float listH = kRowStep * float(shown);
            PushScrollStyle();
            ImGui::SetCursorScreenPos(ImVec2(kListX, kListTop));
            ImGuiWindowFlags flags = ImGuiWindowFlags_NoBackground;
            if (!scrolls)
                flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
            if (ImGui::BeginChild("##acclist", ImVec2(kListW, listH), false, flags)) {
                const ImVec2 origin = ImGui::GetCursorScreenPos();
                for (size_t i = 0; i < count; ++i)
                    DrawMenuRow(rows[i], int(i), origin.x, origin.y + kRowStep * float(i), rowW,
                                phase);
                // The content is exactly one step per row, so that the last
                // row scrolls fully into view.
                ImGui::SetCursorScreenPos(origin);
                ImGui::Dummy(ImVec2(rowW, kRowStep * float(count)));
            }
            ImGui::EndChild();
            PopScrollStyle();
            // The separator sits halfway into the 8-unit gap below the list.
            const float y = kListTop + listH + 8;
            dl->AddLine(ImVec2(559, y - 4), ImVec2(854, y - 4), Accent(35), 1.0f);
        }

        const float y = MenuAddTop(count);
        bool hovered = false;
        const bool add = Zone("##accadd", {551, y, 862, y + 32}, &hovered, !busy);
        // Hover is cleared while busy, so the disabled add row shows no highlight.
        hovered = hovered && !busy;
        if (hovered) dl->AddRectFilled(ImVec2(551, y), ImVec2(862, y + 32), Accent(26), 7);
        const ImVec2 pc(570, y + 16);
        dl->AddCircle(pc, 10, Accent(hovered ? 200 : 110), 24, 1.2f);
        const ImU32 plus = hovered ? kLight : kAccent;
        dl->AddLine(ImVec2(pc.x - 4.5f, pc.y), ImVec2(pc.x + 4.5f, pc.y), plus, 1.5f);
        dl->AddLine(ImVec2(pc.x, pc.y - 4.5f), ImVec2(pc.x, pc.y + 4.5f), plus, 1.5f);
        Txt(Semibold(12.5f), 593, y + 16, hovered ? kLight : kRowText, "Войти в другой аккаунт");
        Txt(Regular(11), 593, y + 42, kMuted, "Аккаунты, в которые вы входили на этом компьютере");
        // Adding closes the menu, switches to add mode, empties the login, wipes the whole
        // password buffer, clears the status and requests focus. The next guest frame then focuses
        // the empty login field.
        if (add) {
            g_accMenu = false;
            g_addMode = true;
            g_login[0] = 0;
            std::memset(g_pass, 0, sizeof g_pass);
            SetStatus("", false);
            g_focusLogin = true;
        }
    }
    EndOverlay();
}

}  // namespace dkl
