// Drawing of the two settings pages. Every control shows the preference or
// game setting it edits and writes back in the same frame.
#include "ui/settings_screens.h"

#include <imgui.h>

#include <algorithm>

#include "account/flows.h"
#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "game/copies.h"
#include "net/rate_limit.h"
#include "ui/kit.h"
#include "ui/main_screen.h"
#include "update/orchestrator.h"
#include "util/files.h"
#include "util/log.h"
#include "util/version.h"

namespace dkl {
namespace {

// kX is the left edge shared with the kit's settings layout. kRight is the right edge used for
// right-aligned links and dividers.
constexpr float kX = kSettingsX;
constexpr float kRight = 962;

ImDrawList* Dl() {
    return ImGui::GetWindowDrawList();
}

// Panel, title, back link and divider shared by both pages.
void PageFrame(std::string_view title, const char* backId) {
    Dl()->AddRectFilled({538, 72}, {986, 532}, Rgba(2, 18, 26, 250), 10);
    Dl()->AddRect({538, 72}, {986, 532}, Accent(70), 10, 0, 1.2f);
    Txt(Bold(14), kX, 96, kLight, title, AlignLeft, 380);
    // Clicking the back link sets g_nav to NavMain. The rest of the page is still drawn in this
    // frame.
    if (Link(backId, Regular(12.5f), kRight, 96, "← На главную", AlignRight, kLinkColour))
        g_nav = NavMain;
    Dl()->AddLine({kX, 116}, {kRight, 116}, Accent(40), 1.0f);
}

void Section(std::string_view text, float y) {
    Txt(Bold(11.5f), kX, y, kLinkColour, text);
}

ImU32 ToneColour(MsgTone t) {
    // MsgTone::Secondary and any other value fall through to kSecondary.
    switch (t) {
        case MsgTone::Amber:
            return kAmber;
        case MsgTone::Green:
            return kGreen;
        case MsgTone::Secondary:
            break;
    }
    return kSecondary;
}

// One line at y when it fits in width, else two lines around y.
void FitText(Fnt f, float x, float y, ImU32 colour, std::string_view text, float width) {
    if (TextWidth(f, text) <= width) {
        Txt(f, x, y, colour, text);
        return;
    }
    // Wrap limits the text to two lines, and the lines are centred around y. With a 12 px font the
    // gap is 13.5, so the two lines sit at y-6.75 and y+6.75.
    const std::vector<std::string> lines = Wrap(f, text, width, 2);
    const float gap = f.size + 1.5f;
    float ly = y - gap * 0.5f * float(lines.size() - 1);
    for (const std::string& line : lines) {
        Txt(f, x, ly, colour, line, AlignLeft, width);
        ly += gap;
    }
}

// Window scale links: the current entry is plain text, the others links.
bool ScaleRow(Prefs& p, float y) {
    const char* label = "Масштаб окна:";
    Txt(Regular(13), kX, y, kRowText, label);
    float x = kX + TextWidth(Regular(13), label) + 14;
    bool changed = false;
    // An entry whose click would change nothing is drawn as semibold text. The others are links
    // that write p.uiScale and set g_scaleChanged.
    for (int pct : kScales) {
        const std::string text = ScaleLabel(pct);
        if (!ScaleClickChanges(p.uiScale, pct)) {
            Txt(Semibold(13), x, y, kLight, text);
            // x moves by the width in the font actually drawn plus 16, because semibold and
            // regular widths differ.
            x += TextWidth(Semibold(13), text) + 16;
            continue;
        }
        const std::string id = "##setscale" + std::to_string(pct);
        if (Link(id.c_str(), Regular(13), x, y, text, AlignLeft, kLinkColour)) {
            p.uiScale = pct;
            g_scaleChanged = true;
            changed = true;
        }
        x += TextWidth(Regular(13), text) + 16;
    }
    return changed;
}

// ySwitch, yNote, yField: centre lines of the switch, its note and the
// address field.
bool SocksRows(Prefs& p, float ySwitch, float yNote, float yField) {
    bool changed = false;
    // The checkbox edits p.useSocks in place, so a change is detected by comparing with the value
    // before it.
    const bool before = p.useSocks;
    SettingsCheckbox("##setsocks", "Подключаться через SOCKS5-прокси", p.useSocks, kX, ySwitch);
    if (p.useSocks != before) changed = true;

    const NoteLine note = SocksNote(p.useSocks, g_cfgSocks);
    Txt(Regular(11.5f), 584, yNote, note.amber ? kAmber : kSecondary, note.text, AlignLeft,
        kRight - 584);

    // The field's half height is at most 13 and shrinks to keep 8 px below the note line. With
    // yNote 362 and yField 384 it is min(13, 14) = 13.
    const float half = std::min(13.0f, (yField - yNote) - 8);
    const Rc box{584, yField - half, 784, yField + half};
    Dl()->AddRectFilled(box.Min(), box.Max(), kFieldFill, 6);
    Dl()->AddRect(box.Min(), box.Max(), Accent(p.useSocks ? 90 : 35), 6, 0, 1.0f);
    // The address is only disabled, not hidden, while the proxy is off. The buffer is still copied
    // into p.socks whenever its text differs.
    ImGui::BeginDisabled(!p.useSocks);
    GhostInput("##setsocksaddr", "127.0.0.1:10808", g_socksBuf, sizeof g_socksBuf, 594, 776, box);
    ImGui::EndDisabled();
    if (p.socks != g_socksBuf) {
        p.socks = g_socksBuf;
        changed = true;
    }
    const NoteLine field = SocksFieldNote(p.useSocks, p.socks, g_cfgSocks);
    Txt(Regular(11.5f), 796, yField, field.amber ? kAmber : kMuted, field.text, AlignLeft,
        kRight - 796);
    return changed;
}

// The about line; split at its separator when it does not fit one line.
void AboutRow(float y, float width) {
    const std::string text = AboutText(AppVersion(), AppBuild(), Cfg().authBase);
    const Fnt f = Regular(12.5f);
    if (TextWidth(f, text) <= width) {
        Txt(f, kX, y, kRowText, text);
        return;
    }
    // The two lines sit 6.5 px above and below y in a smaller font.
    const std::string head =
        "Версия " + std::string(AppVersion()) + ", сборка " + std::to_string(AppBuild());
    const Fnt small = Regular(11.5f);
    Txt(small, kX, y - 6.5f, kRowText, head, AlignLeft, width);
    Txt(small, kX, y + 6.5f, kSecondary, "авторизация " + AuthHostText(Cfg().authBase), AlignLeft,
        width);
}

}  // namespace

void DrawSettings(int phase) {
    Prefs& p = UserPrefs();
    // Collects changes from every row and saves the prefs once at the end. Logout, opening the
    // folder and the file check act at once.
    bool changed = false;
    PageFrame("НАСТРОЙКИ", "##setback");
    // A cached admin state also counts, and it shifts the launcher rows through LauncherRowY.
    const bool admin = g_isAdmin || g_adminCached;
    auto Y = [admin](float y) { return LauncherRowY(y, admin); };

    Section("АККАУНТ", Y(138));
    if (IsSignedIn(phase)) {
        const char* prefix = "Вы вошли как ";
        Txt(Regular(13), kX, Y(160), kRowText, prefix);
        Txt(Semibold(13), kX + TextWidth(Regular(13), prefix), Y(160), kLight, AccountCopy(),
            AlignLeft, 200);
        // Logout is disabled while a launch is in progress.
        if (SettingsButton("##setlogout", "Выйти", 892, Y(160), phase != Launching))
            ForgetLogin("");
    } else {
        Txt(Regular(13), kX, Y(160), kSecondary, "Вход не выполнен");
    }
    const bool remember = p.remember;
    SettingsCheckbox("##setrem", "Запоминать вход на этом компьютере", p.remember, kX, Y(186));
    // Changing "remember" also calls SaveKnownNow straight away, apart from the prefs save.
    if (p.remember != remember) {
        SaveKnownNow();
        changed = true;
    }

    Section("ОКНО И ЗАПУСК", Y(213));
    const bool minimise = p.minimizeOnPlay;
    SettingsCheckbox("##setmin", "Сворачивать лаунчер при запуске игры", p.minimizeOnPlay, kX,
                     Y(235));
    if (p.minimizeOnPlay != minimise) changed = true;
    if (ScaleRow(p, Y(261))) changed = true;

    const std::string server = ServerTable(g_server).name;
    const std::wstring copyDir = CopyDir(g_server);
    Txt(Regular(12), kX, Y(287), kSecondary, "Папка «" + server + "»: " + Narrow(copyDir),
        AlignLeft, 270);
    if (SettingsButton("##setdir", "Открыть папку", 850, Y(287))) {
        // The folder is created first, so it can be opened before the copy exists.
        EnsureDir(copyDir);
        OpenFolder(copyDir);
    }

    Section("СЕТЬ", Y(316));
    if (SocksRows(p, Y(338), Y(362), Y(384))) changed = true;
    // Applies to the downloads under way too.
    const LimitChoice limit = DownloadLimitChoice(p.downloadLimitKb);
    // The stepper edits a local index. The chosen value is looked up in limit.values and passed on
    // at once to SetDownloadLimitKb.
    int limitIdx = limit.index;
    if (SettingsStepper("##setlimit", "Скорость загрузки", limit.labels, limitIdx,
                        LauncherLimitRowY(admin))) {
        p.downloadLimitKb = limit.values[size_t(limitIdx)];
        SetDownloadLimitKb(p.downloadLimitKb);
        Log("настройки: скорость загрузки %s", LimitLabel(p.downloadLimitKb).c_str());
        changed = true;
    }

    Section("ФАЙЛЫ ИГРЫ", Y(413));
    const bool updating = g_updating;
    const bool updatingThis = updating && g_updIdx == g_server;
    FitText(Regular(12.5f), kX, Y(435), kRowText,
            FilesRowText(server, updatingThis, g_copyOk[std::clamp(g_server, 0, 2)]), 194);
    // The button's state comes from CheckButtonEnabled(updating, g_shot).
    if (SettingsButton("##setcheck", "Проверить и восстановить", 766, Y(435),
                       CheckButtonEnabled(updating, g_shot)))
        StartUpdate(g_server, true);

    if (admin) {
        const float y = Y(462);
        // The switch shows the inverse of adminNoUpdates, so on == adminNoUpdates means the player
        // has just flipped it.
        bool on = !p.adminNoUpdates;
        SettingsCheckbox("##setadmupd", "Обновлять игру перед входом", on, kX, y);
        if (on == p.adminNoUpdates) {
            p.adminNoUpdates = !on;
            Log("админ: обновления %s", on ? "включены" : "выключены");
            changed = true;
        }
        Para(Regular(11.5f), 584, y + 14, kRight - 584, kAmber, AdminUpdatesNote(p.adminNoUpdates),
             13, 2);
    }

    // The reports section and the about line keep their places.
    Section("ОТЧЁТЫ ОБ ОШИБКАХ", 462);
    // The button is right-aligned; a long label ("…отправляется…") would
    // reach into the switch's label, which then gives way.
    const bool busy = g_repBusy;
    const std::string repLabel = ReportButtonLabel(busy);
    // The button width is the label width plus 28, right-aligned to kRight. The switch label is
    // shortened to fit between kX+22 and 10 px left of the button.
    const float repX = kRight - (TextWidth(Semibold(12.5f), repLabel) + 28);
    bool reports = p.reports == 1;
    SettingsCheckbox(
        "##setrep",
        Ellipsize(Regular(13), "Отправлять анонимные отчёты об ошибках", repX - 10 - (kX + 22)),
        reports, kX, 484);
    // An undecided value (0) shows as off. Flipping the switch stores 1 or 2, which also ends the
    // consent window's wait, since ConsentDue reads this value.
    if (reports != (p.reports == 1)) {
        p.reports = reports ? 1 : 2;
        Log("отчёты об ошибках: %s", reports ? "включены" : "выключены");
        changed = true;
    }
    if (SettingsButton("##setrepnow", repLabel, repX, 484, !busy)) {
        // The report window arrives with the report dialogs.
    }

    Dl()->AddLine({kX, 501}, {kRight, 501}, Accent(30), 1.0f);
    AboutRow(518, 830 - 10 - kX);
    if (SettingsButton("##setlog", "Журнал лаунчера", 830, 518)) OpenFolder(AppDataDir());

    // The single save for every change made on this page in this frame.
    if (changed) PrefsSave();
}

namespace {
// Page state that lasts from frame to frame, reached by tests through GameCfgPageStateForTest.
GameCfgPageState g_page;
}  // namespace

GameCfgPageState& GameCfgPageStateForTest() {
    return g_page;
}

void DrawGameSettings(int) {
    // The clamp keeps the index between 0 and 2. Index 2, the test server, gets no format row.
    const int idx = std::clamp(g_cfgIdx, 0, 2);
    GameCfgPageState& st = g_page;
    GameCfgPageTick(st, idx);
    const bool updatingThis = g_updating && g_updIdx == idx;

    PageFrame(GameSettingsTitle(idx), "##gcfgback");
    float y = 138;
    if (idx < 2) {
        Prefs& p = UserPrefs();
        // Binds to one of the two per-server prefs fields, so the stepper writes into it directly.
        // The change is saved at once.
        bool& classic = idx == 0 ? p.classicVornik : p.classicZerkal;
        int choice = classic ? 1 : 0;
        ImGui::BeginDisabled(updatingThis);
        if (SettingsStepper("##gcfgfmt", "Формат", {"Широкий 16:9", "Квадратный 4:3"}, choice, y)) {
            classic = choice == 1;
            PrefsSave();
        }
        ImGui::EndDisabled();
        // The format control is disabled while this copy updates, and hovering its row shows the
        // reason.
        if (updatingThis && ImGui::IsMouseHoveringRect({kX, y - 11}, {kRight, y + 11}))
            Tip("дождитесь окончания проверки файлов");
        Txt(Regular(11), 616, y, kSecondary, "· " + RelativeCopyDir(CopyDir(idx), ExeDir()),
            AlignLeft, 160);
        y += 30;
    }

    // The code-page warning with its link on the last line.
    const Fnt warnFont = Regular(11.5f);
    const char* warnLink = "Как исправить →";
    std::vector<std::string> warn;
    if (!SystemAnsiIsCyrillic()) {
        warn = Wrap(warnFont,
                    "В игре вместо русского текста может быть «????» — нужна настройка Windows.",
                    kRight - kX, 2);
        // If the link plus a 12 px gap does not fit after the last line, the whole text is wrapped
        // again into the narrower width, so the link fits on the last line.
        if (TextWidth(warnFont, warn.back()) + 12 + TextWidth(warnFont, warnLink) > kRight - kX)
            warn = Wrap(warnFont, warn.size() == 1 ? warn[0] : warn[0] + " " + warn[1],
                        kRight - kX - 12 - TextWidth(warnFont, warnLink), 2);
    }

    GameCfg& c = g_gameCfg;
    // k scales the row spacing. It is computed from the start y, the loaded state and the number
    // of warning lines.
    const float k = GameRowsScale(y, c.loaded, int(warn.size()));
    if (c.loaded) {
        // Edits only change the in-memory config, mark it dirty and clear the message. Nothing is
        // written until Save.
        auto write = [&c](const char* key, const std::string& value) {
            c.Set(key, value);
            g_gameCfgDirty = true;
            g_gameCfgMsg.clear();
        };
        // Every game setting control is disabled while st.running is set.
        ImGui::BeginDisabled(st.running);
        Section("ВИДЕО", y);
        y += 24 * k;
        const ResChoice res = ResolutionChoice(st.res, CfgInt(c, "r_mode", 4));
        int ri = res.index;
        if (SettingsStepper("##gcfgres", "Разрешение", res.labels, ri, y))
            write("r_mode", std::to_string(res.modes[size_t(ri)]));
        y += 28 * k;

        static const std::vector<std::string> kBits = {"16 бит", "24 бит", "32 бит"};
        int bits = ColourChoice(CfgInt(c, "r_colourbits", 16));
        // One colour choice writes both r_colourbits and r_depthbits from kColour and kDepth at
        // the same index.
        if (SettingsStepper("##gcfgbits", "Глубина цвета", kBits, bits, y)) {
            write("r_colourbits", kColour[bits]);
            write("r_depthbits", kDepth[bits]);
        }
        Txt(Regular(11.5f), kX, y + 17 * k, kSecondary,
            "24/32 бит — если текстуры «плавают» (часто на ноутбуках)");
        y += 44 * k;

        float gamma = float(CfgNumber(c, "r_gamma", 1.0));
        // The same GammaValue text is displayed and stored, so the saved value matches what the
        // player saw.
        if (SettingsSlider("##gcfggamma", "Гамма", gamma, 0.5f, 2.0f, y, GammaValue(gamma)))
            write("r_gamma", GammaValue(gamma));
        y += 30 * k;

        // The "windowed" switch is the inverse of r_fullscreen.
        bool windowed = !CfgFlag(c, "r_fullscreen", false);
        const bool wasWindowed = windowed;
        SettingsCheckbox("##gcfgwin", "В окне", windowed, kX, y);
        if (windowed != wasWindowed) write("r_fullscreen", windowed ? "0" : "1");
        bool vsync = CfgFlag(c, "r_swapinterval", false);
        const bool wasVsync = vsync;
        SettingsCheckbox("##gcfgvsync", "Вертикальная синхронизация", vsync, 772, y);
        if (vsync != wasVsync) write("r_swapinterval", vsync ? "1" : "0");
        y += 26 * k;
        bool fps = CfgFlag(c, "show_fps", false);
        const bool wasFps = fps;
        SettingsCheckbox("##gcfgfps", "Показывать FPS", fps, kX, y);
        if (fps != wasFps) write("show_fps", fps ? "1" : "0");
        y += 34 * k;

        Section("ЗВУК", y);
        y += 24 * k;
        float snd = float(CfgNumber(c, "sound_volume", 100));
        if (SettingsSlider("##gcfgsnd", "Громкость звуков", snd, 0, 100, y, VolumeValue(snd) + "%"))
            write("sound_volume", VolumeValue(snd));
        y += 26 * k;
        float mus = float(CfgNumber(c, "music_volume", 100));
        if (SettingsSlider("##gcfgmus", "Громкость музыки", mus, 0, 100, y, VolumeValue(mus) + "%"))
            write("music_volume", VolumeValue(mus));
        y += 34 * k;
        ImGui::EndDisabled();
    } else {
        const NotLoadedText t = GameCfgNotLoaded(updatingThis);
        Txt(Regular(13), kX, y, kRowText, t.line1, AlignLeft, kRight - kX);
        Para(Regular(12.5f), kX, y + 22, kRight - kX, kSecondary, t.line2, 15, 2);
        y += 60;
    }

    Section("СОВМЕСТИМОСТЬ С WINDOWS", y);
    y += 24 * k;
    Prefs& p = UserPrefs();
    const bool dpi = p.dpiFix;
    SettingsCheckbox("##gcfgdpi", "Курсор не попадает в окно игры (масштаб Windows больше 100%)",
                     p.dpiFix, kX, y);
    if (p.dpiFix != dpi) PrefsSave();
    y += 22 * k;
    for (size_t i = 0; i < warn.size(); ++i) {
        Txt(warnFont, kX, y, kAmber, warn[i]);
        // y moves only between lines, so the link below lines up with the last warning line.
        if (i + 1 < warn.size()) y += 14;
    }
    if (!warn.empty() &&
        Link("##gcfglocale", warnFont, kRight, y, warnLink, AlignRight, kLinkColour)) {
        std::string site = Cfg().siteUrl;
        while (!site.empty() && site.back() == '/') site.pop_back();
        OpenUrl(site + "/faq/win11-non-unicode-locale");
    }

    // The message, Save and Cancel are shown only for a loaded config.
    if (!c.loaded) return;
    const PageMessage msg = GameCfgMessage(st.running, g_gameCfgMsg);
    FitText(Regular(12), kX, 502, ToneColour(msg.tone), msg.text, 190);
    // Save is enabled by SaveEnabled(dirty, running) and Cancel by ResetEnabled(dirty).
    if (SettingsButton("##gcfgsave", "Сохранить", 864, 502,
                       SaveEnabled(g_gameCfgDirty, st.running)))
        GameCfgSave(idx);
    if (SettingsButton("##gcfgreset", "Отменить", 760, 502, ResetEnabled(g_gameCfgDirty)))
        GameCfgCancel(idx);
}

}  // namespace dkl
