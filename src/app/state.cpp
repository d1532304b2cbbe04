/*
 * Defines the shared run-time state declared in state.h, with the start values every variable has
 * before AppInit. Worker threads and the UI thread meet here. Atomics are read and written without
 * a lock, and every other shared variable only under g_mu. The helpers take g_mu just for the
 * in-memory step and keep calls into other modules outside it, as state.h requires.
 */
#include "app/state.h"

#include "util/background.h"

#include <cstring>

namespace dkl {

std::mutex g_mu;
std::thread g_authWorker;
std::thread g_updWorker;

std::atomic<int> g_phase{Boot};
std::atomic<bool> g_updating{false};
std::atomic<int> g_updIdx{-1};
std::atomic<bool> g_cancel{false};
std::atomic<bool> g_webCancel{false}, g_webWaiting{false};
// Namespace-scope storage starts these per-copy flags at false, one for each of the three copies.
// ResetAppStateForTest sets them back one by one.
std::atomic<bool> g_copyTried[3], g_copyOk[3], g_copyPaused[3], g_copyClassic[3];
std::atomic<bool> g_feedLoading{false}, g_profileLoading{false}, g_eulaLoading{false}, g_eulaBusy{false};
std::atomic<bool> g_repInfoLoading{false}, g_repBusy{false}, g_repDone{false};
std::atomic<bool> g_isAdmin{false}, g_adminCached{false};
std::atomic<int> g_adminProbe{0};
std::atomic<bool> g_proxyOk{false};

std::string g_status;
bool g_statusIsError = false;
std::string g_account;
std::string g_device;
std::vector<SavedAccount> g_known;
bool g_knownDirty = false;
bool g_persistPending = false;
UpProgress g_copyProg[3];
std::string g_adminProbeFor;
std::string g_testHost, g_testUpdHost;
int g_testPort = 0, g_testUpdPort = 0;
std::string g_repStage, g_repCode, g_repErr;
ReportInfo g_repInfo;
std::string g_updFailErr, g_launchFailErr;
int g_updFailIdx = -1;
std::vector<RunningClient> g_running;
std::vector<GameExit> g_gameExits;
std::wstring g_launcherDump;
bool g_feedTried = false;
ProfileToken g_ptok;
Profile g_profile;
Feed g_feed;
std::vector<PendingImage> g_pendingImgs;
EulaState g_eula;
EulaDoc g_eulaDoc;
std::string g_eulaMsg;
bool g_eulaReset = false;

Nav g_nav = NavMain;
int g_cfgIdx = -1;
int g_server = 0;
// Static storage starts these input buffers all zero, so each reads as an empty string until it is
// filled.
char g_login[128];
char g_pass[128];
bool g_showPass = false;
char g_socksBuf[64];
std::string g_cfgSocks;
std::atomic<bool> g_addMode{false}, g_accMenu{false};
int g_playPending = -1;
bool g_playCheckStarted = false;
bool g_testPending = false, g_testCheckStarted = false;
bool g_restartForUpdate = false, g_wantClose = false;
bool g_shot = false;
std::string g_shotState;
bool g_scaleChanged = false;
uint32_t g_feedAt = 0, g_profileAt = 0, g_launchedAt = 0;
std::atomic<bool> g_focusLogin{true};
bool g_repDumps = true;
int g_repDlg = 0;
char g_repComment[2000];
char g_repContact[192];
Tex g_bg;
Tex g_newsTex[3];
std::string g_newsTexUrl[3];

const char* PhaseName(int phase) {
    static const char* const kNames[] = {"Boot",   "NeedLogin", "Clearing", "Authed",
                                         "Launching", "Launched", "Failed"};
    // The seven names follow the Phase values 0 to 6 in order. For example, PhaseName(4) gives
    // "Launching", while PhaseName(7) or PhaseName(-1) gives "?".
    return phase >= 0 && phase <= 6 ? kNames[phase] : "?";
}

void SetStatus(const std::string& text, bool isError) {
    // Text and error flag change under one lock, so a reader on another thread always sees a
    // matching pair.
    std::lock_guard lk(g_mu);
    g_status = text;
    g_statusIsError = isError;
}

// The one-argument form always marks the text as an error.
void SetStatus(const std::string& text) { SetStatus(text, true); }

void SaveKnownNow() {
    std::vector<SavedAccount> copy;
    {
        // The list is copied and the dirty flag cleared under the lock. The session file is then
        // written from the copy after the lock is released, since no file call may run while g_mu
        // is held.
        std::lock_guard lk(g_mu);
        copy = g_known;
        g_knownDirty = false;
    }
    // An empty list or remember turned off removes the stored sign-ins instead of saving them.
    if (UserPrefs().remember && !copy.empty())
        SessionSave(copy);
    else
        SessionClear();
}

void ResetAppStateForTest() {
    // This call goes into another module, so it runs before g_mu is taken.
    SetBackgroundStopping(false);
    std::lock_guard lk(g_mu);
    g_phase = Boot;
    g_updating = false;
    g_updIdx = -1;
    g_cancel = false;
    g_webCancel = g_webWaiting = false;
    for (int i = 0; i < 3; ++i) {
        g_copyTried[i] = g_copyOk[i] = g_copyPaused[i] = g_copyClassic[i] = false;
        g_copyProg[i] = UpProgress();
    }
    g_feedLoading = g_profileLoading = g_eulaLoading = g_eulaBusy = false;
    g_repInfoLoading = g_repBusy = g_repDone = false;
    g_isAdmin = g_adminCached = false;
    // ProbeNone is 0, the same start value g_adminProbe is defined with.
    g_adminProbe = ProbeNone;
    g_proxyOk = false;

    g_status.clear();
    g_statusIsError = false;
    g_account.clear();
    g_device.clear();
    g_known.clear();
    g_knownDirty = false;
    g_persistPending = false;
    g_adminProbeFor.clear();
    g_testHost.clear();
    g_testUpdHost.clear();
    g_testPort = g_testUpdPort = 0;
    g_repStage.clear();
    g_repCode.clear();
    g_repErr.clear();
    g_repInfo = ReportInfo();
    g_updFailErr.clear();
    g_launchFailErr.clear();
    g_updFailIdx = -1;
    g_running.clear();
    g_gameExits.clear();
    g_launcherDump.clear();
    g_feedTried = false;
    g_ptok = ProfileToken();
    g_profile = Profile();
    g_feed = Feed();
    g_pendingImgs.clear();
    g_eula = EulaState();
    g_eulaDoc = EulaDoc();
    g_eulaMsg.clear();
    g_eulaReset = false;

    g_nav = NavMain;
    g_cfgIdx = -1;
    g_server = 0;
    // Zeroing the whole buffer returns each field to the empty string it started as.
    std::memset(g_login, 0, sizeof g_login);
    std::memset(g_pass, 0, sizeof g_pass);
    g_showPass = false;
    std::memset(g_socksBuf, 0, sizeof g_socksBuf);
    g_cfgSocks.clear();
    g_addMode = g_accMenu = false;
    g_playPending = -1;
    g_playCheckStarted = false;
    g_testPending = g_testCheckStarted = false;
    g_restartForUpdate = g_wantClose = false;
    g_shot = false;
    g_shotState.clear();
    g_scaleChanged = false;
    g_feedAt = g_profileAt = g_launchedAt = 0;
    g_focusLogin = true;
    g_repDumps = true;
    g_repDlg = 0;
    std::memset(g_repComment, 0, sizeof g_repComment);
    std::memset(g_repContact, 0, sizeof g_repContact);
    // Each texture is replaced by a default Tex, and each news URL is cleared with it. A picture
    // then has to be loaded again before it is shown.
    g_bg = Tex();
    for (int i = 0; i < 3; ++i) {
        g_newsTex[i] = Tex();
        g_newsTexUrl[i].clear();
    }
}

}  // namespace dkl
