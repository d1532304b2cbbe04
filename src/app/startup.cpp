// Start-up of the application state: preferences, configuration, the HTTPS
// client and the UI style, then either the demonstration data or the
// launcher's background services and the restore of remembered sign-ins.
#include <cstring>

#include "account/flows.h"
#include "account/login_proxy.h"
#include "app/app.h"
#include "app/demo.h"
#include "app/state.h"
#include "config/config.h"
#include "config/prefs.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "game/play.h"
#include "gfx/gfx.h"
#include "gfx/resources.h"
#include "net/http.h"
#include "net/rate_limit.h"
#include "report/crash.h"
#include "ui/kit.h"
#include "util/background.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

void CopyText(char* dst, size_t size, const std::string& src) {
    size_t n = std::min(src.size(), size - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

}  // namespace

void AppSetShotState(const std::string& state) {
    g_shotState = state;
    g_shot = state != "live";
}

void AppInit() {
    SetBackgroundStopping(false);
    // A demonstration run shows sample data: nothing it does may reach the
    // player's preferences or remembered sign-ins.
    PrefsSetReadOnly(g_shot);
    PrefsLoad();
    Prefs& prefs = UserPrefs();

    const std::wstring dir = ExeDir();
    bool cfgOk = true;
    if (!g_shot) cfgOk = RestoreLauncherCfg(dir);
    // After a failed restore the file on disk is not the launcher's.
    LoadLauncherConfig(dir, !cfgOk);
    if (!ClientOverridePath().empty()) Log("клиент лаунчера: %s", Cfg().clientExeOverride.c_str());

    g_cfgSocks = Cfg().socksProxy;
    if (prefs.useSocks && !prefs.socks.empty()) Cfg().socksProxy = prefs.socks;
    CopyText(g_socksBuf, sizeof g_socksBuf, prefs.socks);
    CopyText(g_login, sizeof g_login, prefs.lastLogin);
    g_server = prefs.server == "zerkal" ? 1 : 0;

    HttpSetUserAgent(std::string("DKLauncher/") + AppVersion());
    HttpAllowPlainHttp(Cfg().allowHttp);
    SetDownloadLimitKb(prefs.downloadLimitKb);
    ApplyUiStyle();
    g_bg = GfxLoadBitmap(kResBackground);

    if (g_shot) {
        DemoSetup(g_shotState);
        FetchFeedAsync();
        return;
    }

    if (prefs.installId.empty()) {
        prefs.installId = NewInstallId();
        PrefsSave();
    }
    // The previous run's dump waits here for a report; sending it (with
    // consent) and the consent texts come with the report triggers.
    g_launcherDump = TakeLauncherCrashDump();
    RemoveOldShortcutsAsync();
    if (!Cfg().socksProxy.empty()) Log("сеть через SOCKS5 %s", Cfg().socksProxy.c_str());
    g_proxyOk = AuthProxyStart(kLoginProxyPort);
    // Leftovers of a launcher update are removed here once self-update exists.
    for (int i = 0; i < 3; ++i) EnsureGameCfg(i);
    // The launcher's own update watcher starts here once it exists.
    FetchFeedAsync();

    std::vector<SavedAccount> saved;
    if (SessionLoad(saved)) {
        {
            std::lock_guard lk(g_mu);
            g_known = std::move(saved);
        }
        g_phase = Boot;
        RunAuth(StartRestore);
    } else {
        g_phase = NeedLogin;
    }
}

}  // namespace dkl
