#include "ui/settings_screens.h"

#include <imgui.h>
#include <optional>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "net/rate_limit.h"
#include "support/app_scope.h"
#include "support/process_helpers.h"
#include "support/test_support.h"
#include "support/ui_harness.h"
#include "ui/kit.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

using test::ReadFile;
using test::WriteFile;

// --- Text and availability choices -----------------------------------------

TEST(SettingsChoices, LauncherPageTexts) {
    EXPECT_EQ(ScaleLabel(0), "Авто");
    EXPECT_EQ(ScaleLabel(125), "125%");
    EXPECT_FALSE(ScaleClickChanges(125, 125));  // the current entry does nothing
    EXPECT_TRUE(ScaleClickChanges(125, 0));

    EXPECT_EQ(FilesRowText("Ворник", true, true), "Ворник: идёт проверка и загрузка файлов…");
    EXPECT_EQ(FilesRowText("Ворник", false, true), "Ворник: файлы в порядке");
    EXPECT_EQ(FilesRowText("Зеркаль", false, false), "Зеркаль: файлы не проверены");
    EXPECT_TRUE(CheckButtonEnabled(false, false));
    EXPECT_FALSE(CheckButtonEnabled(true, false));
    EXPECT_FALSE(CheckButtonEnabled(false, true));  // demonstration mode

    EXPECT_EQ(ReportButtonLabel(false), "Отправить отчёт");
    EXPECT_EQ(ReportButtonLabel(true), "Отчёт отправляется…");
    EXPECT_STREQ(AdminUpdatesNote(true),
                 "Выключено: вход без обновлений на всех серверах (только для администраторов)");

    EXPECT_EQ(AboutText("0.1.0", 33, "https://auth.draskel.example/api"),
              "Версия 0.1.0, сборка 33  ·  авторизация auth.draskel.example/api");
    EXPECT_EQ(AuthHostText("auth.draskel.example"), "auth.draskel.example");  // no scheme: whole
}

TEST(SettingsChoices, SocksNoteAndFieldValidation) {
    NoteLine n = SocksNote(false, "10.0.0.5:1080");
    EXPECT_EQ(n.text, "Сейчас включён в Launcher.cfg: 10.0.0.5:1080");
    EXPECT_TRUE(n.amber);
    n = SocksNote(true, "10.0.0.5:1080");
    EXPECT_EQ(n.text, "Если провайдер закрывает игровые порты (VPN, v2rayN)");
    EXPECT_FALSE(n.amber);
    EXPECT_FALSE(SocksNote(false, "").amber);

    struct Case {
        bool useSocks;
        const char* field;
        const char* cfgSocks;
        bool warn;
    } cases[] = {
        {true, "127.0.0.1:10808", "", false},
        {true, "proxy.example:1", "", false},
        {true, "127.0.0.1", "", true},  // no port
        {true, "127.0.0.1:", "", true},
        {true, ":1080", "", true},  // no host
        {true, "127.0.0.1:0", "", true},
        {true, "127.0.0.1:65536", "", true},
        {true, "", "", true},                  // switched on with nothing to use
        {true, "", "10.0.0.5:1080", false},    // the configured address applies
        {false, "not an address", "", false},  // not used while off
    };
    for (const Case& c : cases) {
        const NoteLine f = SocksFieldNote(c.useSocks, c.field, c.cfgSocks);
        EXPECT_EQ(f.amber, c.warn) << c.field;
        if (!c.warn) {
            EXPECT_EQ(f.text, "применится после перезапуска") << c.field;
        }
    }
}

TEST(SettingsChoices, DownloadLimitChoices) {
    EXPECT_EQ(LimitLabel(0), "без ограничения");
    EXPECT_EQ(LimitLabel(512), "512 КБ/с");
    EXPECT_EQ(LimitLabel(2048), "2 МБ/с");
    EXPECT_EQ(LimitLabel(1536), "1.5 МБ/с");

    struct Case {
        int kb;
        size_t count;  // entries of the stepper
        int index;
        const char* label;
    } cases[] = {
        {0, 8, 0, "без ограничения"},
        {-5, 8, 0, "без ограничения"},  // edited file: no limit
        {1024, 8, 3, "1 МБ/с"},
        {100, 9, 1, "100 КБ/с"},  // not in the list: kept, in its place
        {1536, 9, 4, "1.5 МБ/с"},
        {40960, 9, 8, "40 МБ/с"},  // above the list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kb);
        const LimitChoice l = DownloadLimitChoice(c.kb);
        ASSERT_EQ(l.labels.size(), c.count);
        ASSERT_EQ(l.values.size(), c.count);
        EXPECT_EQ(l.index, c.index);
        EXPECT_EQ(l.labels[size_t(l.index)], c.label);
        EXPECT_TRUE(std::is_sorted(l.values.begin(), l.values.end()));
    }
}

TEST(SettingsChoices, CyrillicCodePageByLocale) {
    struct Case {
        const char* locale;
        bool cyrillic;
    } cases[] = {
        {"ru_RU.UTF-8", true}, {"uk_UA", true},        {"be_BY.UTF-8", true},
        {"sr_RS", true},       {"sr_RS@latin", false}, {"en_US.UTF-8", false},
        {"C", false},          {"POSIX", false},       {"", false},
        {"rus", false},  // a language name, not a code
    };
    for (const Case& c : cases) EXPECT_EQ(LocaleUsesCyrillicAnsi(c.locale), c.cyrillic) << c.locale;
}

TEST(SettingsChoices, GamePageTexts) {
    EXPECT_EQ(GameSettingsTitle(0), "НАСТРОЙКИ ИГРЫ · ВОРНИК");
    EXPECT_EQ(GameSettingsTitle(2), "НАСТРОЙКИ ИГРЫ · ТЕСТОВЫЙ");
    EXPECT_EQ(CopyDisplayName(2), "Тестовый");
    EXPECT_EQ(RelativeCopyDir(L"/opt/dk/vornik_classic", L"/opt/dk"), "vornik_classic");
    EXPECT_EQ(RelativeCopyDir(L"/opt/dkx/vornik", L"/opt/dk"), "/opt/dkx/vornik");

    NotLoadedText t = GameCfgNotLoaded(true);
    EXPECT_STREQ(t.line1, "Идёт загрузка файлов игры этого сервера.");
    EXPECT_STREQ(t.line2, "Настройки появятся здесь сразу после загрузки.");
    t = GameCfgNotLoaded(false);
    EXPECT_STREQ(t.line1, "Файлы игры этого сервера ещё не скачаны.");

    struct Msg {
        bool running;
        const char* msg;
        const char* text;
        MsgTone tone;
    } msgs[] = {
        {true, "Сохранено — применится при запуске игры",
         "Игра запущена — настройки можно изменить после её закрытия", MsgTone::Amber},
        {false, "Сохранено — применится при запуске игры",
         "Сохранено — применится при запуске игры", MsgTone::Green},
        {false, "Не удалось сохранить файл настроек", "Не удалось сохранить файл настроек",
         MsgTone::Amber},
        {false, "", "Применится при запуске игры", MsgTone::Secondary},
    };
    for (const Msg& m : msgs) {
        const PageMessage pm = GameCfgMessage(m.running, m.msg);
        EXPECT_EQ(pm.text, m.text);
        EXPECT_EQ(pm.tone, m.tone) << m.text;
    }
    // Save: dirty and not running; cancel: dirty, running or not.
    EXPECT_TRUE(SaveEnabled(true, false));
    EXPECT_FALSE(SaveEnabled(true, true));
    EXPECT_FALSE(SaveEnabled(false, false));
    EXPECT_TRUE(ResetEnabled(true));
    EXPECT_FALSE(ResetEnabled(false));
}

TEST(SettingsChoices, ResolutionChoices) {
    const std::vector<std::string> table = {
        "320x240",  "400x300",   "512x384",   "640x480",   "800x600", "960x720", "1024x768",
        "1152x864", "1280x1024", "1600x1200", "2048x1536", "856x480", "1024x480"};
    ResChoice c = ResolutionChoice(table, 6);
    ASSERT_EQ(c.labels.size(), 7u);
    EXPECT_EQ(c.labels.front(), "640x480");
    EXPECT_EQ(c.labels.back(), "1600x1200");
    EXPECT_EQ(c.labels[size_t(c.index)], "1024x768");
    EXPECT_EQ(c.modes[size_t(c.index)], 6);

    struct Extra {
        int mode;
        const char* label;
    } extras[] = {{1, "400x300"}, {11, "856x480"}, {13, "режим 13"}, {-2, "режим -2"}};
    for (const Extra& e : extras) {
        c = ResolutionChoice(table, e.mode);
        ASSERT_EQ(c.labels.size(), 8u);
        EXPECT_EQ(c.index, 0);
        EXPECT_EQ(c.labels[0], e.label);
        EXPECT_EQ(c.modes[0], e.mode);
        EXPECT_EQ(c.modes[1], 3);
    }
}

TEST(SettingsChoices, SettingsModelValues) {
    GameCfg cfg;
    cfg.vals = {{"r_mode", "7"}, {"r_gamma", "abc"}, {"r_fullscreen", ""}, {"show_fps", "0"}};
    EXPECT_EQ(CfgInt(cfg, "r_mode", 4), 7);
    EXPECT_EQ(CfgInt(cfg, "r_colourbits", 16), 16);         // missing: default
    EXPECT_DOUBLE_EQ(CfgNumber(cfg, "r_gamma", 1.0), 0.0);  // not a number reads as 0
    EXPECT_TRUE(CfgFlag(cfg, "r_fullscreen", false));       // anything but "0" is on
    EXPECT_FALSE(CfgFlag(cfg, "show_fps", true));
    EXPECT_TRUE(CfgFlag(cfg, "r_swapinterval", true));

    struct Bits {
        int bits;
        int choice;
    } bits[] = {{0, 0}, {16, 0}, {23, 0}, {24, 1}, {31, 1}, {32, 2}, {64, 2}};
    for (const Bits& b : bits) EXPECT_EQ(ColourChoice(b.bits), b.choice) << b.bits;
    EXPECT_STREQ(kColour[2], "32");
    EXPECT_STREQ(kDepth[2], "24");  // depth stays 24 for 32-bit colour

    EXPECT_EQ(GammaValue(1.254), "1.25");
    EXPECT_EQ(GammaValue(0.5), "0.50");
    EXPECT_EQ(VolumeValue(74.6), "75");
    EXPECT_EQ(VolumeValue(0.4), "0");
}

TEST(SettingsChoices, PagesKeepToTheirPanel) {
    // The rows above the reports section close up for the download limit
    // row, and more for the administrators' row.
    for (bool admin : {false, true}) {
        SCOPED_TRACE(admin);
        const float limit = LauncherLimitRowY(admin);
        EXPECT_FLOAT_EQ(LauncherRowY(138, admin), 138);
        EXPECT_LT(LauncherRowY(160, admin) + 14, LauncherRowY(186, admin) - 7);
        EXPECT_LT(LauncherRowY(261, admin) + 7, LauncherRowY(287, admin) - 14);  // scale, folder
        // The stepper sits between the field's note and the files section.
        EXPECT_GT(limit - 11, LauncherRowY(384, admin) + 6);
        EXPECT_LT(limit + 11, LauncherRowY(413, admin) - 6);
        EXPECT_LT(LauncherRowY(435, admin) + 14, 462 - 7);
    }
    // The administrators' row and its two-line note end above the section
    // header, below the files button.
    const float admin = LauncherRowY(462, true);
    EXPECT_LT(admin + 14 + 13 + 7, 462 - 7);
    EXPECT_GT(admin - 7, LauncherRowY(435, true) + 14);

    // Game page: the test server has room for a two-line warning; a game
    // server's rows close up so that its last line stays above the buttons.
    EXPECT_FLOAT_EQ(GameRowsScale(138, true, 2), 1);
    EXPECT_FLOAT_EQ(GameRowsScale(168, true, 0), 1);
    EXPECT_FLOAT_EQ(GameRowsScale(168, false, 2), 1);
    const float k = GameRowsScale(168, true, 2);
    EXPECT_LT(k, 1);
    EXPECT_LE(168 + 316 * k + 14, 481.01f);
}

// --- Pages with the application state ---------------------------------------

class SettingsPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scope_.emplace(dir_.path(), dir_ / L"data", dir_ / L"data");
        SetWorkAreaForTest(1920, 1040);
        SetTickSourceForTest([this] { return tick_; });
        const char* old = std::getenv("LC_ALL");
        hadLocale_ = old != nullptr;
        if (old) oldLocale_ = old;
        // A Cyrillic locale: no code-page warning, so the rows keep their
        // documented places.
        setenv("LC_ALL", "ru_RU.UTF-8", 1);
        g_gameCfg = GameCfg{};
        g_gameCfgDirty = false;
        g_gameCfgMsg.clear();
        GameCfgPageStateForTest() = GameCfgPageState{};
    }
    void TearDown() override {
        if (pid_ > 0) test::KillChild(pid_);
        if (hadLocale_)
            setenv("LC_ALL", oldLocale_.c_str(), 1);
        else
            unsetenv("LC_ALL");
        g_gameCfg = GameCfg{};
        g_gameCfgDirty = false;
        g_gameCfgMsg.clear();
        SetTickSourceForTest(nullptr);
        SetWorkAreaForTest(0, 0);
        scope_.reset();
    }
    std::wstring Client(int idx = 0) { return JoinPath(CopyDir(idx), Widen(Cfg().clientExe)); }
    std::string Value(const char* key) {
        const std::string* v = g_gameCfg.Get(key);
        return v ? *v : "<missing>";
    }

    test::TempDir dir_;
    std::optional<test::AppScope> scope_;
    uint32_t tick_ = 100000;
    pid_t pid_ = -1;
    bool hadLocale_ = false;
    std::string oldLocale_;
};

TEST_F(SettingsPageTest, FileIsRetriedOnceASecondAndNotDuringItsUpdate) {
    GameCfgPageState st;
    GameCfgPageTick(st, 0);  // nothing downloaded yet
    EXPECT_EQ(g_gameCfg.idx, 0);
    EXPECT_FALSE(g_gameCfg.loaded);
    EXPECT_EQ(st.res.size(), 13u);

    // The update brings the client; the retry waits for the update's end.
    WriteFile(Client(), "#!/bin/sh\n");
    g_updating = true;
    g_updIdx = 0;
    tick_ += 5000;
    GameCfgPageTick(st, 0);
    EXPECT_FALSE(g_gameCfg.loaded);
    EXPECT_FALSE(PathExists(GameCfgPath(0)));

    // An update of another copy does not hold it, but a second has to pass.
    g_updIdx = 1;
    tick_ += 999;
    GameCfgPageTick(st, 0);
    EXPECT_FALSE(g_gameCfg.loaded);
    tick_ += 1;
    GameCfgPageTick(st, 0);
    ASSERT_TRUE(g_gameCfg.loaded);  // the default window-mode file was made and read
    EXPECT_EQ(Value("r_fullscreen"), "0");

    // Another copy is loaded at once; unsaved edits of the first are dropped.
    g_gameCfg.Set("r_mode", "9");
    g_gameCfgDirty = true;
    g_gameCfgMsg = "Сохранено — применится при запуске игры";
    GameCfgPageTick(st, 2);
    EXPECT_EQ(g_gameCfg.idx, 2);
    EXPECT_FALSE(g_gameCfgDirty);
    EXPECT_TRUE(g_gameCfgMsg.empty());
    EXPECT_EQ(st.res, ResTable(2));
    EXPECT_NE(ReadFile(GameCfgPath(0)).find("set r_mode \""), std::string::npos);
    EXPECT_EQ(ReadFile(GameCfgPath(0)).find("\"9\""), std::string::npos);
}

TEST_F(SettingsPageTest, GameSettingsEditSaveAndCancelThroughTheFile) {
    const std::string original =
        "// header\r\nset r_mode \"4\"\r\nset r_fullscreen \"1\"\r\nbind x \"y\"\r\n"
        "set sound_volume \"100\"\r\n";
    WriteFile(Client(), "#!/bin/sh\n");
    WriteFile(GameCfgPath(0), original);
    g_nav = NavGameSettings;
    g_cfgIdx = 0;
    test::HeadlessUi ui;
    ASSERT_TRUE(ui.ok());
    const auto draw = [] { DrawGameSettings(Authed); };
    ui.Frame(draw, true);
    ASSERT_TRUE(g_gameCfg.loaded);

    ui.Click(951, 192, draw, true);                // resolution one step up
    ui.Click(570, 294, draw, true);                // "В окне"
    ui.Click(752 + 146 * 0.75f, 378, draw, true);  // sound volume at three quarters
    EXPECT_TRUE(g_gameCfgDirty);
    EXPECT_EQ(ReadFile(GameCfgPath(0)), original);  // nothing is written before saving

    ui.Click(880, 502, draw, true);  // "Сохранить"
    const std::string saved =
        "// header\r\nset r_mode \"5\"\r\nset r_fullscreen \"0\"\r\nbind x \"y\"\r\n"
        "set sound_volume \"75\"\r\n";
    EXPECT_EQ(ReadFile(GameCfgPath(0)), saved);
    EXPECT_EQ(g_gameCfgMsg, "Сохранено — применится при запуске игры");
    EXPECT_FALSE(g_gameCfgDirty);
    // A second press finds the button disabled: nothing changes.
    ui.Click(880, 502, draw, true);
    EXPECT_EQ(g_gameCfgMsg, "Сохранено — применится при запуске игры");

    // Colour depth 16 → 24 sets both keys; cancel drops the edit and keeps
    // the file.
    ui.Click(951, 220, draw, true);
    EXPECT_EQ(Value("r_colourbits"), "24");
    EXPECT_EQ(Value("r_depthbits"), "24");
    EXPECT_TRUE(g_gameCfgMsg.empty());
    ui.Click(780, 502, draw, true);  // "Отменить"
    EXPECT_EQ(ReadFile(GameCfgPath(0)), saved);
    EXPECT_EQ(Value("r_colourbits"), "<missing>");
    EXPECT_FALSE(g_gameCfgDirty);

    // New keys are appended with the file's line end.
    ui.Click(951, 220, draw, true);
    ui.Click(951, 220, draw, true);  // 32 bit: depth stays 24
    ui.Click(880, 502, draw, true);
    EXPECT_EQ(ReadFile(GameCfgPath(0)),
              saved + "set r_colourbits \"32\"\r\nset r_depthbits \"24\"\r\n");
}

TEST_F(SettingsPageTest, RunningGameLocksTheRowsAndTheSave) {
    WriteFile(GameCfgPath(0), "set r_mode \"4\"\n");
    test::CopyExecutable(L"/bin/sleep", Client());
    test::HeadlessUi ui;
    ASSERT_TRUE(ui.ok());
    const auto draw = [] { DrawGameSettings(Authed); };
    ui.Frame(draw, true);
    ASSERT_TRUE(g_gameCfg.loaded);
    ui.Click(951, 192, draw, true);
    ASSERT_EQ(Value("r_mode"), "5");

    pid_ = test::SpawnChild(Narrow(Client()), {"60"});
    ASSERT_GT(pid_, 0);
    // The running check is repeated once a second.
    tick_ += 999;
    ui.Frame(draw, true);
    EXPECT_FALSE(GameCfgPageStateForTest().running);
    tick_ += 1;
    ui.Frame(draw, true);
    EXPECT_TRUE(GameCfgPageStateForTest().running);

    ui.Click(880, 502, draw, true);  // save refused
    EXPECT_EQ(ReadFile(GameCfgPath(0)), "set r_mode \"4\"\n");
    ui.Click(951, 192, draw, true);  // rows do not react
    ui.Click(570, 294, draw, true);
    EXPECT_EQ(Value("r_mode"), "5");
    EXPECT_EQ(Value("r_fullscreen"), "<missing>");

    test::KillChild(pid_);
    pid_ = -1;
    tick_ += 1000;
    ui.Frame(draw, true);
    EXPECT_FALSE(GameCfgPageStateForTest().running);
    ui.Click(880, 502, draw, true);
    EXPECT_EQ(ReadFile(GameCfgPath(0)), "set r_mode \"5\"\n");
}

TEST_F(SettingsPageTest, LauncherPageSwitchesWriteThePreferences) {
    Prefs& p = UserPrefs();
    p.uiScale = 125;
    test::HeadlessUi ui;
    ASSERT_TRUE(ui.ok());
    const auto draw = [] { DrawSettings(Authed); };
    ui.Frame(draw, true);

    // Scale links: "Авто", "100%", then the current "125%" in semibold.
    const float x0 = kSettingsX + TextWidth(Regular(13), "Масштаб окна:") + 14;
    const float x125 =
        x0 + TextWidth(Regular(13), "Авто") + 16 + TextWidth(Regular(13), "100%") + 16;
    const float scaleY = LauncherRowY(261, false);
    ui.Click(x125 + 5, scaleY, draw, true);
    EXPECT_EQ(p.uiScale, 125);
    EXPECT_FALSE(g_scaleChanged);
    ui.Click(x0 + 5, scaleY, draw, true);
    EXPECT_EQ(p.uiScale, 0);
    EXPECT_TRUE(g_scaleChanged);
    EXPECT_NE(ReadFile(PrefsPath()).find("ui_scale=0\n"), std::string::npos);

    // Reports: undecided shows off; on → 1, off → 2.
    p.reports = 0;
    ui.Click(570, 484, draw, true);
    EXPECT_EQ(p.reports, 1);
    ui.Click(570, 484, draw, true);
    EXPECT_EQ(p.reports, 2);
    EXPECT_NE(test::LogText().find("отчёты об ошибках: включены"), std::string::npos);
    EXPECT_NE(test::LogText().find("отчёты об ошибках: выключены"), std::string::npos);

    // The administrators' switch appears only with rights.
    const float adminY = LauncherRowY(462, true);
    ui.Click(570, adminY, draw, true);
    EXPECT_FALSE(p.adminNoUpdates);
    g_adminCached = true;
    ui.Frame(draw, true);
    ui.Click(570, adminY, draw, true);
    EXPECT_TRUE(p.adminNoUpdates);
    EXPECT_NE(test::LogText().find("админ: обновления выключены"), std::string::npos);
    EXPECT_NE(ReadFile(PrefsPath()).find("admin_no_updates=1"), std::string::npos);
}

TEST_F(SettingsPageTest, SocksAddressIsStoredForTheNextStart) {
    Prefs& p = UserPrefs();
    g_cfgSocks = "10.0.0.5:1080";
    Cfg().socksProxy = g_cfgSocks;
    test::HeadlessUi ui;
    ASSERT_TRUE(ui.ok());
    const auto draw = [] { DrawSettings(NeedLogin); };

    const float fieldY = LauncherRowY(384, false);
    // Off: the field does not take the focus.
    ui.Click(680, fieldY, draw, true);
    EXPECT_FALSE(ImGui::IsAnyItemActive());

    ui.Click(570, LauncherRowY(338, false), draw, true);  // switch on
    EXPECT_TRUE(p.useSocks);
    ui.Click(680, fieldY, draw, true);
    EXPECT_TRUE(ImGui::IsAnyItemActive());
    ImGui::GetIO().AddInputCharactersUTF8("127.0.0.1:9050");
    ui.Frame(draw, true);
    ui.Frame(draw, true);
    EXPECT_EQ(p.socks, "127.0.0.1:9050");
    const std::string ini = ReadFile(PrefsPath());
    EXPECT_NE(ini.find("use_socks=1\n"), std::string::npos);
    EXPECT_NE(ini.find("socks=127.0.0.1:9050\n"), std::string::npos);
    // The running launcher keeps its connections as they are.
    EXPECT_EQ(Cfg().socksProxy, "10.0.0.5:1080");
}

// The limit applies to the downloads at once and is stored for the next
// start; the last step down turns it off.
TEST_F(SettingsPageTest, DownloadLimitAppliesAtOnceAndIsStored) {
    Prefs& p = UserPrefs();
    SetDownloadLimitKb(0);
    test::HeadlessUi ui;
    ASSERT_TRUE(ui.ok());
    const auto draw = [] { DrawSettings(Authed); };
    ui.Frame(draw, true);
    const float y = LauncherLimitRowY(false);

    ui.Click(951, y, draw, true);  // ›
    ui.Click(951, y, draw, true);
    EXPECT_EQ(p.downloadLimitKb, 512);
    EXPECT_EQ(DownloadLimiter().Limit(), 512u * 1024);
    EXPECT_NE(ReadFile(PrefsPath()).find("download_limit=512\n"), std::string::npos);
    EXPECT_NE(test::LogText().find("настройки: скорость загрузки 512 КБ/с"), std::string::npos);

    ui.Click(797, y, draw, true);  // ‹
    ui.Click(797, y, draw, true);
    ui.Click(797, y, draw, true);  // already off: nothing more
    EXPECT_EQ(p.downloadLimitKb, 0);
    EXPECT_EQ(DownloadLimiter().Limit(), 0u);
    EXPECT_NE(ReadFile(PrefsPath()).find("download_limit=0\n"), std::string::npos);

    // A value from an edited file shows as it is and steps to its neighbours.
    p.downloadLimitKb = 1536;
    ui.Frame(draw, true);
    ui.Click(951, y, draw, true);
    EXPECT_EQ(p.downloadLimitKb, 2048);
    EXPECT_EQ(DownloadLimiter().Limit(), 2048u * 1024);
    SetDownloadLimitKb(0);
}

}  // namespace
}  // namespace dkl
