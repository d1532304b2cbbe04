/*
 * Fills the shared application state with fixed sample accounts, profile, licence text, game
 * settings, report and update progress, chosen by the screenshot state name. Each state name
 * switches on its own blocks, so one call sets the phase, the page, the admin flag and the dialogs
 * that the frame code then draws. Shared containers are written under g_mu, as the worker threads
 * do.
 */
#include "app/demo.h"

#include <unistd.h>

#include <cstring>

#include "app/state.h"
#include "config/prefs.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "ui/main_screen.h"
#include "util/strings.h"

namespace dkl {
namespace {

// Copies at most size - 1 bytes and always terminates the string; size must be at least 1.
void CopyText(char* dst, size_t size, const char* src) {
    std::strncpy(dst, src, size - 1);
    dst[size - 1] = 0;
}

bool SignedInState(const std::string& s) {
    // These states show the sample account signed in. The "report" prefix covers all four report
    // states.
    return s == "authed" || s == "settings" || s == "settings-admin" || s == "updating" ||
           s == "accounts" || s == "eula" || StartsWith(s, "report");
}

Profile SampleProfile(const std::string& email) {
    Profile p;
    p.ok = true;
    p.email = email;
    HeroInfo a;
    a.server = "vornik";
    a.title = "Ворник";
    a.hasHero = true;
    a.hero = "Северный_Ястреб";
    a.clan = "Стражи Рассвета";
    a.level = 47;
    // Two heroes on two servers, the second without a clan, give both filled and sparse hero
    // cards.
    a.playSeconds = 1128600;  // 13 days 1 hour
    a.rank = 312;
    HeroInfo b;
    b.server = "zerkal";
    b.title = "Зеркаль";
    b.hasHero = true;
    b.hero = "Тихий_Шторм";
    b.level = 12;
    b.playSeconds = 19500;  // 5 h 25 min
    p.heroes = {a, b};
    return p;
}

EulaDoc SampleEula() {
    EulaDoc d;
    d.ok = true;
    d.version = "2.3";
    d.date = "01.09.2026";
    d.title = "Лицензионное соглашение";
    d.subtitle = "Пользовательское соглашение игры Draskel";
    d.url = "https://draskel.example/eula";
    d.intro = {"Настоящее соглашение определяет условия использования игрового клиента и сервисов игры.",
               "Нажимая «Принимаю», вы подтверждаете, что прочитали и приняли его условия."};
    // Numbered clauses, bullet points and a closing paragraph: long enough
    // to scroll, so the read-to-end hint and the fade show.
    d.sections = {
        {"1. Общие положения",
         {"1.1. Игрок получает право использовать клиент игры в личных некоммерческих целях.",
          "1.2. Передача аккаунта третьим лицам не допускается.",
          "1.3. Игрок сам отвечает за сохранность пароля и доступа к почте, указанной при "
          "регистрации аккаунта.",
          "\xE2\x80\xA2 Сообщения администрации приходят только через сайт игры и лаунчер.",
          "\xE2\x80\xA2 Администрация никогда не спрашивает пароль от аккаунта."}},
        {"2. Правила поведения",
         {"2.1. Запрещено использовать сторонние программы, дающие преимущество в игре.",
          "2.2. Администрация вправе ограничить доступ к аккаунту при нарушении правил.",
          "2.3. Споры решаются через службу поддержки игры.",
          "Соглашение вступает в силу с момента его принятия и действует до удаления аккаунта."}},
    };
    return d;
}

// Sample settings file for copy 0, already marked as loaded.
GameCfg SampleGameCfg() {
    GameCfg c;
    c.idx = 0;
    c.loaded = true;
    c.vals = {{"r_fullscreen", "0"},  {"r_mode", "6"},           {"r_colourbits", "32"},
              {"r_depthbits", "24"},  {"r_gamma", "1.10"},       {"r_swapinterval", "1"},
              {"show_fps", "0"},      {"sound_volume", "80"},    {"music_volume", "55"}};
    // Each value becomes a line of the form: set key "value", followed by CRLF.
    for (const auto& [key, value] : c.vals) c.text += "set " + key + " \"" + value + "\"\r\n";
    // The originals start equal to the values, so the page opens with nothing edited.
    c.orig = c.vals;
    return c;
}

}  // namespace

void DemoSetup(const std::string& state) {
    UserPrefs().remember = true;
    const std::string account = "pilot.demo@draskel.example";

    if (SignedInState(state)) {
        {
            std::lock_guard lk(g_mu);
            g_account = account;
            g_device = "demo-device-token";
            g_profile = SampleProfile(account);
        }
        // Signed-in states default to admin rights; the settings states below override this.
        g_isAdmin = true;
        g_phase = Authed;
        // The login field also holds the sample account, as after a real sign-in.
        CopyText(g_login, sizeof g_login, account.c_str());
    } else {
        g_phase = NeedLogin;
    }

    if (state == "login-saved") {
        // Signed out with a remembered account: the form's header holds the
        // title and the remembered-accounts link side by side.
        std::lock_guard lk(g_mu);
        // The sample account is remembered under the same device token it is signed in with.
        g_known = {{account, "demo-device-token"}};
    }
    if (state == "login-web") {
        // A browser sign-in waits: the form is locked, only its cancel link reacts.
        g_phase = Clearing;
        g_webWaiting = true;
    }
    if (state == "accounts") {
        std::lock_guard lk(g_mu);
        // Three remembered accounts fill the account menu.
        g_known = {{account, "demo-device-token"},
                   {"sever.veter@draskel.example", "demo-device-2"},
                   {"tihiy.shtorm@draskel.example", "demo-device-3"}};
    }
    if (state == "accounts") {
        // The second account plays on the first server: this very process
        // stands in for its client.
        AddRunning(uint32_t(getpid()), "sever.veter@draskel.example", 0);
        g_accMenu = true;
    }

    if (state == "eula") {
        std::lock_guard lk(g_mu);
        g_eula.present = true;
        g_eula.version = "2.3";
        g_eula.accepted = false;
        g_eula.required = true;
        g_eulaDoc = SampleEula();
    }

    if (state == "settings" || state == "settings-admin") g_nav = NavSettings;
    if (state == "gamecfg" || state == "gamecfg-admin") {
        g_nav = NavGameSettings;
        g_cfgIdx = 0;
        // The copy's settings file as the page would have loaded it.
        g_gameCfg = SampleGameCfg();
    }
    // The plain settings page shows what a player without rights sees.
    if (state == "settings") g_isAdmin = false;
    if (state == "settings-admin" || state == "gamecfg-admin") g_isAdmin = true;

    // The position in this list sets the dialog stage as i + 1. For example, "report-done" gives
    // g_repDlg 3.
    static const char* const kReportStates[] = {"report", "report-sending", "report-done", "report-error"};
    for (int i = 0; i < 4; ++i) {
        if (state != kReportStates[i]) continue;
        g_nav = NavSettings;
        g_repDlg = i + 1;
        {
            std::lock_guard lk(g_mu);
            g_repStage = "проверяем связь с серверами…";
            g_repCode = "DK-7Q4M-2XW9";
            g_repErr = "нет связи с сайтом";
        }
        // Every report state except plain "report" shows a comment the player has already typed.
        if (i > 0)
            CopyText(g_repComment, sizeof g_repComment,
                     "После обновления клиент закрывается при входе в игру.");
    }

    // The updating state shows a copy mid-download: 2516582400 of 7130316800 bytes (about 35 %)
    // and 412 of 1187 files.
    if (state == "updating") {
        g_updating = true;
        g_updIdx = g_server;
        std::lock_guard lk(g_mu);
        UpProgress& p = g_copyProg[g_server];
        p.phase = 2;
        p.text = "Загрузка файлов игры";
        p.doneBytes = 2516582400ull;
        p.totalBytes = 7130316800ull;
        p.doneFiles = 412;
        p.totalFiles = 1187;
        // Pins the shown speed at 7.4 MiB per second, so the screenshot does not depend on timing.
        PinSpeedForDemo(7.4 * 1048576);
    } else {
        // In all other states both copies count as ready.
        g_copyOk[0] = true;
        g_copyOk[1] = true;
    }
}

}  // namespace dkl
