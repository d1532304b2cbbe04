// The frame driver: one frame of UI and the periodic duties, in a fixed
// order, from the application state alone.
#include <imgui.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "account/flows.h"
#include "app/app.h"
#include "app/state.h"
#include "config/config.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "game/play.h"
#include "gfx/gfx.h"
#include "gfx/window.h"
#include "report/triggers.h"
#include "ui/account_screens.h"
#include "ui/eula_screen.h"
#include "ui/kit.h"
#include "ui/main_screen.h"
#include "ui/report_dialogs.h"
#include "ui/settings_screens.h"
#include "update/orchestrator.h"
#include "update/self_update.h"
#include "util/background.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

// Pixel sizes of the three news picture slots.
constexpr int kSlotW[3] = {147, 140, 146};
// A slot's picture must be exactly its width times 56 pixels, at 4 bytes each.
constexpr int kSlotH = 56;

// Refresh intervals: news every 60 s, profile every 5 min. The Launched phase lasts 20 s, and the
// running list is pruned every 1.5 s.
constexpr uint32_t kFeedEveryMs = 60000;
constexpr uint32_t kProfileEveryMs = 300000;
constexpr uint32_t kLaunchedForMs = 20000;
constexpr uint32_t kPruneEveryMs = 1500;
// How long the exit waits for detached workers (a request of a flow that
// is still under way).
constexpr int kDetachedWaitMs = 5000;

// Tick of the last prune of the running list.
uint32_t g_pruneAt = 0;

// Swaps the queue out under the lock, so the textures are built without holding g_mu. A picture
// with a bad slot or size is dropped. For example, slot 1 needs 140 * 56 * 4 = 31360 bytes. The
// old texture of a slot is released before it is replaced.
void TakeNewsPictures() {
    std::vector<PendingImage> batch;
    {
        std::lock_guard lk(g_mu);
        batch.swap(g_pendingImgs);
    }
    for (const PendingImage& img : batch) {
        if (img.slot < 0 || img.slot > 2) continue;
        const int w = kSlotW[img.slot];
        if (img.bgra.size() != size_t(w) * kSlotH * 4) continue;
        GfxReleaseTex(g_newsTex[img.slot]);
        g_newsTex[img.slot] = GfxTextureFromBGRA(w, kSlotH, img.bgra.data());
        g_newsTexUrl[img.slot] = img.url;
    }
}

// Takes and clears the pending flag in one locked step, so each request saves once. The login
// field gets at most sizeof g_login - 1 bytes and is always terminated.
void PersistLastLogin() {
    bool pending;
    std::string account;
    {
        std::lock_guard lk(g_mu);
        pending = g_persistPending;
        g_persistPending = false;
        account = g_account;
    }
    if (!pending || account.empty()) return;
    UserPrefs().lastLogin = account;
    size_t n = std::min(account.size(), sizeof g_login - 1);
    std::memcpy(g_login, account.data(), n);
    g_login[n] = 0;
    PrefsSave();
}

void DrawBackground() {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float w = float(AppBackgroundW()), h = float(AppBackgroundH());
    if (g_bg) {
        dl->AddImage(g_bg.id, {0, 0}, {w, h});
        return;
    }
    // Without a background texture, a vertical gradient fills the area instead, lighter at the top
    // and darker at the bottom.
    dl->AddRectFilledMultiColor({0, 0}, {w, h}, Rgba(8, 30, 40), Rgba(8, 30, 40), Rgba(3, 10, 15),
                                Rgba(3, 10, 15));
}

// exchange reads and resets the probe result in one step, so each answer is handled exactly once.
// A confirmation stores the admin login only while signed in and only when it differs. A
// withdrawal clears the cached flag and forgets the stored login if it matches. Preferences are
// saved only on an actual change.
void RightsProbe(int phase) {
    std::string account;
    int probe;
    {
        std::lock_guard lk(g_mu);
        probe = g_adminProbe.exchange(ProbeNone);
        account = g_adminProbeFor;
    }
    if (probe == ProbeNone) return;
    // An answer for an account that is no longer current changes nothing.
    const std::string current = AccountCopy();
    if (!SameLogin(account, current)) return;
    account = current;
    Prefs& p = UserPrefs();
    if (probe == ProbeConfirmed) {
        if (IsSignedIn(phase) && !account.empty() && !SameLogin(p.adminLogin, account)) {
            p.adminLogin = account;
            PrefsSave();
        }
    } else if (probe == ProbeWithdrawn) {
        g_adminCached = false;
        if (!p.adminLogin.empty() && SameLogin(p.adminLogin, account)) {
            p.adminLogin.clear();
            PrefsSave();
        }
    }
}

// When a copy's 4:3 preference differs from its current format, the copy goes back to untried,
// unverified and unpaused. This resets its progress and drops a loaded settings file of that copy,
// so the automatic check in AppFrame runs for it again.
void CopyFormat() {
    const Prefs& p = UserPrefs();
    const bool want[2] = {p.classicVornik, p.classicZerkal};
    for (int i = 0; i < 2; ++i) {
        if (want[i] == g_copyClassic[i]) continue;
        // A copy that is being updated keeps its format until the update ends.
        if (g_updating && g_updIdx == i) continue;
        g_copyClassic[i] = want[i];
        g_copyOk[i] = false;
        g_copyTried[i] = false;
        g_copyPaused[i] = false;
        {
            std::lock_guard lk(g_mu);
            g_copyProg[i] = UpProgress();
        }
        if (g_gameCfg.idx == i) {
            g_gameCfg = GameCfg();
            g_gameCfgDirty = false;
        }
        Log("копия %s: формат %s", Cfg().servers[i].dir.c_str(), want[i] ? "4:3 (квадратный)" : "широкий");
    }
}

void Refreshes(int phase) {
    if (TicksSince(g_feedAt) > kFeedEveryMs) FetchFeedAsync();
    if (IsSignedIn(phase) && TicksSince(g_profileAt) > kProfileEveryMs) FetchProfileAsync();
    // Once the launch has shown for 20 s, the phase drops back to Authed.
    if (phase == Launched && TicksSince(g_launchedAt) > kLaunchedForMs) g_phase = Authed;
}

// Restart into a downloaded launcher update once nothing of the player's is
// under way.
void RestartForLauncherUpdate(int phase) {
    // Screenshot runs never restart, and the request is made only once.
    if (g_shot || g_restartForUpdate) return;
    if (g_updating || g_testPending || g_playPending >= 0) return;
    if (phase != NeedLogin && phase != Authed && phase != Failed) return;
    std::string version;
    if (!SelfUpdateReady(version)) return;
    Log("перезапуск для обновления лаунчера до %s", version.c_str());
    g_restartForUpdate = true;
    // Setting both flags tells the entry point to close and then start the update, through
    // AppWantClose and AppRestartForUpdate.
    g_wantClose = true;
}

}  // namespace

// The root window covers the whole viewport, without padding or border; the pop undoes the two
// pushes. Pending worker results are applied before drawing, so this frame already shows them.
// Overlays follow End so they draw above the root window, and the periodic duties run last.
void AppFrame() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##root", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar(2);

    TakeNewsPictures();
    PersistLastLogin();
    bool dirty;
    {
        std::lock_guard lk(g_mu);
        // The dirty flag is read under the lock, but the save runs outside it.
        dirty = g_knownDirty;
    }
    if (dirty) SaveKnownNow();

    DrawBackground();
    // The phase is read once, so every part of this frame sees the same phase even if a worker
    // changes g_phase meanwhile.
    const int phase = g_phase;

    DrawTop(phase);
    DrawRail(phase);
    if (g_nav == NavSettings) {
        DrawSettings(phase);
    } else if (g_nav == NavGameSettings) {
        DrawGameSettings(phase);
    } else {
        DrawServers(phase);
        // While an account is being added, the guest form shows even when signed in.
        if (IsSignedIn(phase) && !g_addMode)
            DrawLoginAuthed(phase);
        else
            DrawLoginGuest(phase);
        DrawHero(phase);
    }
    DrawNews(phase);
    DrawBottom(phase);
    ImGui::End();

    // The account menu only belongs to the main page.
    if (g_accMenu && g_nav == NavMain)
        DrawAccountMenu(phase);
    else
        g_accMenu = false;
    DrawEula(phase);
    DrawReportConsent(phase);
    DrawReportDialog();
    // Automatic reports are not processed in screenshot runs.
    if (!g_shot) ProcessAutoReports();

    RightsProbe(phase);
    CopyFormat();
    // Automatic check of the selected copy, once per run.
    if (!g_shot && !g_updating && !g_copyTried[g_server] && !NoUpdates()) StartUpdate(g_server, false);
    PendingPlayStep();
    PendingTestPlayStep();
    // A launch asked for it from the play worker; windows belong to this thread.
    if (TakeMinimizeRequest()) WinMinimize();
    if (TicksSince(g_pruneAt) > kPruneEveryMs) {
        g_pruneAt = TickCount();
        // Drops entries of clients that are no longer running, at most every 1.5 s.
        PruneRunning();
    }
    Refreshes(phase);
    RestartForLauncherUpdate(phase);
}

bool AppIdle() {
    const int phase = g_phase;
    // Boot, Clearing and Launching change the screen on their own, so they are never idle.
    if (phase == Boot || phase == Clearing || phase == Launching) return false;
    return !g_updating && g_playPending < 0 && !g_testPending;
}

// Hashes the display size, framebuffer scale, vertex and index data, and each command's clip,
// texture and offsets. Two frames with the same hash draw the same picture. 0 means no valid draw
// data, so a computed 0 is returned as 1.
uint64_t AppFrameFingerprint() {
    const ImDrawData* dd = ImGui::GetDrawData();
    if (!dd || !dd->Valid) return 0;
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&h](const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    };
    mix(&dd->DisplaySize, sizeof dd->DisplaySize);
    mix(&dd->FramebufferScale, sizeof dd->FramebufferScale);
    for (int i = 0; i < dd->CmdListsCount; ++i) {
        const ImDrawList* l = dd->CmdLists[i];
        mix(l->VtxBuffer.Data, size_t(l->VtxBuffer.Size) * sizeof(ImDrawVert));
        mix(l->IdxBuffer.Data, size_t(l->IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& c : l->CmdBuffer) {
            mix(&c.ClipRect, sizeof c.ClipRect);
            mix(&c.TextureId, sizeof c.TextureId);
            mix(&c.ElemCount, sizeof c.ElemCount);
            mix(&c.IdxOffset, sizeof c.IdxOffset);
            mix(&c.VtxOffset, sizeof c.VtxOffset);
        }
    }
    return h == 0 ? 1 : h;
}

bool AppWantClose() { return g_wantClose; }
bool AppRestartForUpdate() { return g_restartForUpdate; }
// Screenshot runs ignore the stored scale preference.
int AppUiScalePct() { return g_shot ? 100 : UserPrefs().uiScale; }

bool AppTakeScaleChange() {
    // Reads and clears the flag, so each change is reported once.
    bool changed = g_scaleChanged;
    g_scaleChanged = false;
    return changed;
}

// Cancellation is signalled first, so that workers stop and the joins return. Detached workers get
// up to 5 s. The textures are released while the graphics still exist. Preferences are saved last,
// except in screenshot runs.
void AppShutdown() {
    SelfUpdateStop();
    g_cancel = true;
    g_webCancel = true;
    SetBackgroundStopping(true);
    JoinAuthWorker();
    if (g_updWorker.joinable()) g_updWorker.join();
    // Detached workers write the state and the log: none may outlive them.
    if (!WaitAllDetached(std::chrono::milliseconds(kDetachedWaitMs)))
        Log("выход: %d фоновых потоков не завершились", DetachedRunning());
    for (Tex& t : g_newsTex) GfxReleaseTex(t);
    GfxReleaseTex(g_bg);
    if (!g_shot) PrefsSave();
}

}  // namespace dkl
