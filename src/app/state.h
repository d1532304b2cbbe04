// The launcher's run-time state. Workers publish into it under g_mu (or via
// atomics); the frame driver on the UI thread reads it once per frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/auth.h"
#include "account/site.h"
#include "config/prefs.h"
#include "game/copies.h"
#include "report/service.h"
#include "update/progress.h"
#include "util/tex.h"

namespace dkl {

enum Phase : int32_t {
    Boot = 0,       // a remembered session is being restored
    NeedLogin = 1,  // nobody signed in; the login form is shown
    Clearing = 2,   // a password or browser sign-in runs
    Authed = 3,     // signed in and idle
    Launching = 4,  // a play flow runs
    Launched = 5,   // a game client was just started
    Failed = 6,     // the auth service requires a newer launcher
};

// "Boot" … "Failed"; "?" for values outside the enumeration.
const char* PhaseName(int phase);
// Phases 3, 4 and 5 count as signed in.
inline bool IsSignedIn(int phase) { return phase >= Authed && phase <= Launched; }

// Guards every non-atomic variable that a worker reads or writes. While it
// is held, code only reads and writes these variables (and may log): no
// process, file, network or window call, and no call into another module
// that could take a lock of its own.
extern std::mutex g_mu;

// Workers (joined at shutdown).
extern std::thread g_authWorker;
extern std::thread g_updWorker;

// Atomics shared with workers.
extern std::atomic<int> g_phase;
extern std::atomic<bool> g_updating;
extern std::atomic<int> g_updIdx;
extern std::atomic<bool> g_cancel;
extern std::atomic<bool> g_webCancel, g_webWaiting;
extern std::atomic<bool> g_copyTried[3], g_copyOk[3], g_copyPaused[3], g_copyClassic[3];
extern std::atomic<bool> g_feedLoading, g_profileLoading, g_eulaLoading, g_eulaBusy;
extern std::atomic<bool> g_repInfoLoading, g_repBusy, g_repDone;
extern std::atomic<bool> g_isAdmin, g_adminCached;
// Outcome of the test-server rights probe, taken by the frame driver.
enum AdminProbe : int {
    ProbeNone = 0,
    ProbeConfirmed = 1,  // rights confirmed
    ProbeWithdrawn = 2,  // rights withdrawn
};
extern std::atomic<int> g_adminProbe;  // an AdminProbe
extern std::atomic<bool> g_proxyOk;

// Guarded by g_mu.
extern std::string g_status;
extern bool g_statusIsError;
extern std::string g_account;
extern std::string g_device;
extern std::vector<SavedAccount> g_known;
extern bool g_knownDirty;
extern bool g_persistPending;
extern UpProgress g_copyProg[3];
extern std::string g_adminProbeFor;  // account the last g_adminProbe answer is for
extern std::string g_testHost, g_testUpdHost;
extern int g_testPort, g_testUpdPort;
extern std::string g_repStage, g_repCode, g_repErr;
extern ReportInfo g_repInfo;
extern std::string g_updFailErr, g_launchFailErr;
extern int g_updFailIdx;  // copy of the last update failure to report, -1 none
extern std::vector<RunningClient> g_running;
extern std::vector<GameExit> g_gameExits;
extern std::wstring g_launcherDump;
extern bool g_feedTried;
extern ProfileToken g_ptok;
extern Profile g_profile;
extern Feed g_feed;
// A decoded news picture on its way to the frame driver.
struct PendingImage {
    int slot = 0;  // 0..2
    std::string url;
    std::vector<uint8_t> bgra;
};
extern std::vector<PendingImage> g_pendingImgs;
extern EulaState g_eula;
extern EulaDoc g_eulaDoc;
extern std::string g_eulaMsg;
extern bool g_eulaReset;

// UI thread only.
// The page the window shows.
enum Nav : int {
    NavMain = 0,
    NavSettings = 1,      // launcher settings
    NavGameSettings = 2,  // game settings of g_cfgIdx
};
extern Nav g_nav;
extern int g_cfgIdx;  // copy index on the game settings page
extern int g_server;  // selected server, 0 or 1
extern char g_login[128];
extern char g_pass[128];
extern bool g_showPass;
extern char g_socksBuf[64];
extern std::string g_cfgSocks;
// Written by sign-in workers too, hence atomic.
extern std::atomic<bool> g_addMode, g_accMenu;
extern int g_playPending;
extern bool g_playCheckStarted;
extern bool g_testPending, g_testCheckStarted;
extern bool g_restartForUpdate, g_wantClose;
extern bool g_shot;
extern std::string g_shotState;
extern bool g_scaleChanged;
extern uint32_t g_feedAt, g_profileAt, g_launchedAt;
extern std::atomic<bool> g_focusLogin;
extern bool g_repDumps;
extern int g_repDlg;
extern char g_repComment[2000];
extern char g_repContact[192];
// Background picture and the news picture textures with the URL each shows.
extern Tex g_bg;
extern Tex g_newsTex[3];
extern std::string g_newsTexUrl[3];

// Status line; callable from any thread. The one-argument form reports an
// error.
void SetStatus(const std::string& text, bool isError);
void SetStatus(const std::string& text);

// Stores g_known (remember on, list not empty) or removes the stored
// sign-ins. UI thread only; workers set g_knownDirty instead.
void SaveKnownNow();

// Back to the start values (tests). Workers must have been joined.
void ResetAppStateForTest();

}  // namespace dkl
