/*
 * Draws two modal overlays on a dimmed main area: a consent window that asks whether automatic
 * error reports may be sent, and a manual report window whose page is chosen by g_repDlg (1 form,
 * 2 sending, 3 sent, 4 failed, 0 closed). Both take copies of the shared report state (g_repInfo,
 * g_repStage, g_repCode, g_repErr) under g_mu and then draw only from those copies.
 * OpenReportDialog clears the last outcome, shows the form and requests the report info. The send
 * buttons call StartManualReport, and SettleReportPage moves page 2 to page 3 or 4 once g_repDone
 * is set. In demonstration mode (g_shot) the consent window depends on the shot state, and its
 * answers change nothing.
 */
#include "ui/report_dialogs.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "app/state.h"
#include "config/prefs.h"
#include "report/service.h"
#include "report/triggers.h"
#include "ui/kit.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

constexpr ImU32 kHeadLight = 0xFFF9F6EC;
constexpr ImU32 kBodyText = 0xffe8e2ce;
constexpr ImU32 kCyan = 0xffece234;
constexpr ImU32 kGold = 0xffe2d660;
constexpr ImU32 kDim = 0xff867c60;
constexpr ImU32 kSub = 0xffaaa080;
constexpr ImU32 kRule = 0x28ECE234;
constexpr ImU32 kBox = 0xff221800;
constexpr ImU32 kBoxLine = 0x46ECE234;
constexpr ImU32 kDimming = 0xbe0c0800;

ImDrawList* DL() {
    return ImGui::GetWindowDrawList();
}

// The bottom of a paragraph drawn by Para from y (the first line's middle).
float ParaEnd(Fnt f, float y, float width, const std::string& text, float step, int maxLines) {
    // Must use the same font, width, step and line limit as the matching Para call, so the content
    // below it sits under the lines actually drawn. For 3 lines from y=188 with step 19, the
    // bottom is 188+38+9.5 = 235.5. An empty paragraph returns y.
    const size_t n = Wrap(f, text, width, maxLines).size();
    if (n == 0) return y;
    return y + float(n - 1) * step + step / 2;
}

void Dim() {
    // Opens the overlay window that each dialog closes with EndOverlay after drawing, so every
    // caller must reach EndOverlay in the same frame.
    BeginOverlay("##repshade", {0, 64, 1000, 666});
    DL()->AddRectFilled(ImVec2(0, 64), ImVec2(1000, 666), kDimming);
}

void ConsentAnswer(bool agreed, int version) {
    Prefs& p = UserPrefs();
    // 1 means agreed and 2 means declined. 0 stays undecided, which is what ConsentDue waits for.
    // The consent version is stored with the answer, then saved.
    p.reports = agreed ? 1 : 2;
    p.reportsConsentVer = version;
    PrefsSave();
    Log("отчёты об ошибках: %s (окно согласия)", agreed ? "игрок согласился" : "игрок отказался");
    // A pending launcher crash dump is sent once on agreement and then cleared, so it is never
    // sent twice. On refusal it stays in place.
    if (agreed && !g_launcherDump.empty()) {
        SendAutoReport("crash", -1, "launcher_crash", "Лаунчер закрылся с ошибкой", g_launcherDump);
        g_launcherDump.clear();
    }
}

// The multi-line comment box in the report window's look.
void CommentInput(float top) {
    const Fnt f = Regular(13);
    ImGui::PushFont(f.font ? f.font : ImGui::GetFont());
    const float oldScale = ImGui::GetCurrentWindow()->FontWindowScale;
    // Scales the window so glyphs appear at f.size. With a current font size of 16 and f.size 13,
    // the scale is multiplied by 0.8125. The old scale is restored after the input.
    ImGui::SetWindowFontScale(oldScale * f.size / ImGui::GetFontSize());
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    // The frame background is transparent because FormPage has already drawn the rounded box under
    // the input.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, 0u);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, 0u);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, 0u);
    ImGui::PushStyleColor(ImGuiCol_Text, kHeadLight);
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, 0x5AECE234);
    PushScrollStyle();
    ImGui::SetCursorScreenPos(ImVec2(272, top));
    ImGui::InputTextMultiline("##repcomment", g_repComment, sizeof g_repComment, ImVec2(456, 120));
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    const bool active = ImGui::IsItemActive();
    PopScrollStyle();
    // These pop counts must stay equal to the five colours and two style vars pushed above.
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar(2);
    ImGui::SetWindowFontScale(oldScale);
    ImGui::PopFont();
    // The placeholder is drawn after the input, so it sits on top, and only while the box is empty
    // and not focused.
    if (g_repComment[0] == 0 && !active)
        Txt(f, 283, top + 17, kDim, "Например: после боя игра закрылась без ошибки");
}

void FormPage(const ReportInfo& info) {
    ImDrawList* dl = DL();
    const Fnt intro = Regular(12.5f);
    Para(intro, 272, 188, 456, kBodyText, info.manualText, 19, 3);
    // The heading is placed 10 px below the real end of the intro paragraph, so a short intro
    // moves the whole form up.
    float y = ParaEnd(intro, 188, 456, info.manualText, 19, 3) + 10;
    Txt(Semibold(13), 272, y, kHeadLight, "Что случилось?");

    const float top = y + 14, bottom = top + 120;
    dl->AddRectFilled(ImVec2(272, top), ImVec2(728, bottom), kBox, 7);
    dl->AddRect(ImVec2(272, top), ImVec2(728, bottom), kBoxLine, 7, 0, 1.0f);
    CommentInput(top);

    y = bottom + 24;
    Txt(Regular(12.5f), 272, y, kSub, "Как с вами связаться, если понадобится (по желанию)");
    const float c = y + 22;
    const Rc box{272, c - 14, 728, c + 14};
    dl->AddRectFilled(box.Min(), box.Max(), kBox, 6);
    dl->AddRect(box.Min(), box.Max(), kBoxLine, 6, 0, 1.0f);
    // The field keeps 190 bytes of text and the terminator.
    GhostInput("##repcontact", "ник в игре, Telegram или почта", g_repContact, 191, 282, 718, box);
    SettingsCheckbox("##repdumps",
                     "Приложить дампы вылетов игры (архив больше, но причину видно точнее)",
                     g_repDumps, 272, c + 34);
    Txt(Regular(11.5f), 272, c + 60, kDim,
        "Логин, пароль, почта и имя пользователя Windows в отчёт не попадут.", AlignLeft, 456);

    if (SecondaryButton("##repcancel", {272, 542, 402, 578}, "Отмена")) g_repDlg = 0;
    // Sending is disabled while a report runs and in demonstration mode.
    if (PrimaryButton("##repsend", {528, 542, 728, 578}, "ОТПРАВИТЬ", !g_repBusy && !g_shot))
        StartManualReport();
}

void SendingPage(const std::string& stage) {
    const float t = float(ImGui::GetTime());
    for (int i = 0; i < 3; ++i) {
        // Alpha moves between 0.35 and 1.0. Each dot lags the previous one by 0.8 rad, so the
        // pulse travels from left to right.
        const float a = (std::sin(4 * t - 0.8f * float(i)) * 0.5f + 0.5f) * 0.65f + 0.35f;
        DL()->AddCircleFilled(ImVec2(482 + 18.0f * float(i), 324), 5,
                              0x00ECE234u | (ImU32(int(a * 255)) << 24), 16);
    }
    Txt(Semibold(14), 500, 358, kHeadLight, "Собираем и отправляем отчёт", AlignCenter);
    Txt(Regular(12.5f), 500, 384, kSub, stage.empty() ? std::string("подготовка…") : stage,
        AlignCenter, 456);
    Txt(Regular(11.5f), 500, 410, kDim, "Обычно это занимает до минуты", AlignCenter, 456);
}

void SentPage(const std::string& code) {
    ImDrawList* dl = DL();
    dl->AddCircleFilled(ImVec2(500, 228), 24, 0x1E7AE866, 32);
    dl->AddCircle(ImVec2(500, 228), 24, 0xa07ae866, 32, 1.6f);
    const ImVec2 tick[3] = {ImVec2(490, 228), ImVec2(497, 236), ImVec2(511, 220)};
    dl->AddPolyline(tick, 3, 0xff7ae866, 0, 2.6f);
    Txt(Semibold(15), 500, 276, kHeadLight, "Отчёт отправлен, спасибо!", AlignCenter);
    Txt(Regular(12.5f), 500, 304, kSub,
        "Если будете писать в поддержку, назовите код отчёта:", AlignCenter, 456);

    dl->AddRectFilled(ImVec2(390, 324), ImVec2(610, 370), kBox, 8);
    // Draws two glow rings from the outside in. The alpha is 26.4/d, so the outer ring (d=2) gets
    // 13 and the inner one gets 26.
    for (int d = 2; d >= 1; --d) {
        const float fd = float(d);
        const ImU32 glow = 0x00ECE234u | (ImU32(int(26.4f / fd)) << 24);
        dl->AddRect(ImVec2(390 - fd, 324 - fd), ImVec2(610 + fd, 370 + fd), glow, 8 + fd, 0, 2.0f);
    }
    dl->AddRect(ImVec2(390, 324), ImVec2(610, 370), 0x78ECE234, 8, 0, 1.4f);
    Txt(Bold(24), 500, 347, kCyan, code, AlignCenter);

    if (SecondaryButton("##repcopy", {390, 386, 610, 420}, "Скопировать код")) {
        ImGui::SetClipboardText(code.c_str());
        SetStatus("код отчёта скопирован: " + code, false);
    }
    if (PrimaryButton("##repok", {420, 542, 580, 578}, "ГОТОВО")) g_repDlg = 0;
}

void FailedPage(const std::string& error) {
    Txt(Semibold(15), 500, 278, 0xff6e6ef0, "Отчёт не отправился", AlignCenter);
    Txt(Regular(12.5f), 500, 306, kBodyText, error, AlignCenter, 456);
    Txt(Regular(12), 500, 334, kSub,
        "Проверьте интернет и попробуйте ещё раз. Текст, который вы написали, сохранён.",
        AlignCenter, 456);
    if (SecondaryButton("##repback", {272, 542, 402, 578}, "Закрыть")) g_repDlg = 0;
    if (PrimaryButton("##repagain", {528, 542, 728, 578}, "ПОВТОРИТЬ", !g_repBusy))
        StartManualReport();
}

}  // namespace

bool ConsentDue(int phase) {
    // In demonstration mode the window is due only for the "consent" shot state. Otherwise it is
    // due only while reports are undecided (0).
    if (g_shot ? g_shotState != "consent" : UserPrefs().reports != 0) return false;
    if (phase == Boot || phase == Clearing) return false;
    if (g_nav != NavMain || g_accMenu || g_addMode) return false;
    // g_mu is held while reading the licence state, which is shared with other threads.
    std::lock_guard lk(g_mu);
    // The licence screen takes the window first.
    return !(g_eula.present && !g_eula.accepted && IsSignedIn(phase));
}

void DrawReportConsent(int phase) {
    if (!ConsentDue(phase)) return;
    ReportInfo info;
    {
        std::lock_guard lk(g_mu);
        info = g_repInfo;
    }
    // Before the info arrives, it is requested once (not while a request is loading, and never in
    // demonstration mode) and the window is drawn with the info held so far. Once fetched, a
    // disabled service hides the window without recording any answer.
    if (!info.fetched) {
        if (!g_repInfoLoading && !g_shot) FetchReportInfoAsync();
    } else if (!info.enabled) {
        return;
    }

    Dim();
    ImDrawList* dl = DL();
    PanelFrame(dl, {230, 140, 770, 500});
    dl->AddCircleFilled(ImVec2(280, 184), 19, 0x1CECE234, 32);
    dl->AddCircle(ImVec2(280, 184), 19, 0x78ECE234, 32, 1.4f);
    const ImVec2 tick[3] = {ImVec2(273, 184), ImVec2(278, 190), ImVec2(288, 178)};
    dl->AddPolyline(tick, 3, kCyan, 0, 2.2f);
    Txt(Bold(17), 312, 184, kHeadLight, info.title, AlignLeft, 426);

    const Fnt body = Regular(13);
    Para(body, 262, 232, 476, kBodyText, info.text, 20, 5);
    float y = ParaEnd(body, 232, 476, info.text, 20, 5) + 8;
    const Fnt pf = Regular(12.5f);
    // Each point is wrapped to at most 3 lines, 18 px apart, with 6 px more between points. The
    // list starts 8 px below the paragraph.
    for (const std::string& point : info.points) {
        dl->AddCircleFilled(ImVec2(267, y), 2.6f, kCyan, 12);
        for (const std::string& line : Wrap(pf, point, 458, 3)) {
            Txt(pf, 280, y, kSub, line);
            y += 18;
        }
        y += 6;
    }
    if (Link("##reppolicy", Regular(11.5f), 262, 414, "Подробнее в политике конфиденциальности",
             AlignLeft, kDim))
        OpenUrl(info.policyUrl);
    const bool no = SecondaryButton("##repno", {262, 442, 412, 478}, info.decline);
    const bool yes = PrimaryButton("##repyes", {508, 442, 738, 478}, info.accept);
    EndOverlay();

    // The buttons are read before EndOverlay and acted on only afterwards, so the overlay is
    // always closed first.
    if (g_shot) return;  // a demonstration changes nothing
    if (yes)
        ConsentAnswer(true, info.consentVersion);
    else if (no)
        ConsentAnswer(false, info.consentVersion);
}

void SettleReportPage() {
    // Acts only on the sending page after the worker has finished. On failure the comment is kept
    // for a retry; on success it is emptied.
    if (g_repDlg != 2 || !g_repDone) return;
    std::lock_guard lk(g_mu);
    if (!g_repErr.empty()) {
        g_repDlg = 4;
    } else {
        std::memset(g_repComment, 0, sizeof g_repComment);
        g_repDlg = 3;
    }
}

void OpenReportDialog() {
    // Does nothing while a report is running, so the pages of a report in flight are not reset.
    // The dump option is switched back on each time the dialog opens.
    if (g_repBusy) return;
    g_repDlg = 1;
    g_repDumps = true;
    {
        std::lock_guard lk(g_mu);
        g_repErr.clear();
        g_repCode.clear();
        g_repStage.clear();
    }
    FetchReportInfoAsync();
}

void DrawReportDialog() {
    if (g_repDlg == 0) return;
    // Settling first lets the frame that sees the finished worker already draw the result page.
    SettleReportPage();
    ReportInfo info;
    std::string stage, code, error;
    {
        std::lock_guard lk(g_mu);
        info = g_repInfo;
        stage = g_repStage;
        code = g_repCode;
        error = g_repErr;
    }

    Dim();
    ImDrawList* dl = DL();
    PanelFrame(dl, {240, 108, 760, 600});
    Txt(Bold(17), 272, 144, kHeadLight, "ОТЧЁТ ОБ ОШИБКЕ");
    const int page = g_repDlg;
    // There is no close link on the sending page.
    if (page != 2 && Link("##repclose", Regular(12.5f), 728, 144, "Закрыть", AlignRight, kGold))
        g_repDlg = 0;
    dl->AddLine(ImVec2(272, 166), ImVec2(728, 166), kRule, 1.0f);

    // Any page number other than 1 to 3 draws the failed page.
    if (page == 1)
        FormPage(info);
    else if (page == 2)
        SendingPage(stage);
    else if (page == 3)
        SentPage(code);
    else
        FailedPage(error);
    EndOverlay();
}

}  // namespace dkl
