// The launcher's run, the same on every system: start options, single
// instance, the window and its scale, the frame loop and the order of
// shutdown. The entry points only build the command line.
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/after_update.h"
#include "app/app.h"
#include "app/cmdline.h"
#include "app/desktop_message.h"
#include "app/host.h"
#include "app/instance.h"
#include "app/run.h"
#include "gfx/gfx.h"
#include "gfx/window.h"
#include "report/crash.h"
#include "report/triggers.h"
#include "update/self_update.h"
#include "util/files.h"
#include "util/log.h"
#include "util/tick.h"

namespace dkl {
namespace {

constexpr int kAfterUpdateWaitMs = 15000;
constexpr int kOffScreen = -4000;
// Without a GPU every frame costs milliseconds of software rendering. An
// idle window (no input for a while, nothing running) builds a frame ten
// times a second and draws it only when it differs from the one on screen;
// any window event (mouse, keys, exposure) brings back every refresh.
constexpr double kIdleFrameS = 0.1;
constexpr uint32_t kStayActiveMs = 1500;
// Frames built before a screenshot may be taken.
constexpr int kShotSettleFrames = 3;

// Test hook: with DKL_FRAME_PROBE naming a file, every frame that reaches the
// screen appends "frame <n> <taken> <shown>": steady-clock nanoseconds when
// the frame began taking window input and when it was on screen (a quiet
// frame identical to the one shown counts as shown). End-to-end tests wait
// on it for the frame after their input. Unset, it costs one branch a frame.
class FrameProbe {
  public:
    FrameProbe() {
        if (const char* path = std::getenv("DKL_FRAME_PROBE"); path && *path) path_ = path;
    }

    void Taking() {
        if (!path_.empty()) taken_ = Now();
    }
    void Shown() {
        if (path_.empty()) return;
        // Opened for each line, so that no child process inherits the file;
        // appended in one write, as a restarted launcher may share it.
        if (std::FILE* f = std::fopen(path_.c_str(), "a")) {
            std::fprintf(f, "frame %llu %lld %lld\n", ++frames_, taken_, Now());
            std::fclose(f);
        }
    }

  private:
    static long long Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::string path_;
    unsigned long long frames_ = 0;
    long long taken_ = 0;
};

void ApplyUiScale() {
    WinRect r = WinGetRect();
    const int cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    WinRect work = WinWorkAreaAt(cx, cy);
    ScaledWindow s = ComputeUiScale(work.x, work.y, work.w, work.h, WinContentScaleAt(cx, cy),
                                    AppUiScalePct(), AppBackgroundW(), AppBackgroundH());
    GfxSetUiScale(s.scale);
    WinSetRect(s.x, s.y, s.w, s.h);
    Log("масштаб окна %.2f (%dx%d)", double(s.scale), s.w, s.h);
}

int GraphicsFailed() {
    const std::string msg =
        std::string("Не удалось инициализировать графику (") + GfxApiName() + ").";
    const char* text = msg.c_str();
    Log("%s", text);
    std::fprintf(stderr, "Draskel: %s\n", text);
    GfxShutdown();
    WinDestroy();
    InstanceRelease();
    // Without a window the log is all the player would get otherwise. Shown
    // after the instance is released: the box waits for the player.
    ShowDesktopMessage("Draskel", text);
    return 1;
}

}  // namespace

int RunLauncher(const std::string& cmdline) {
    LogInit(AppDataDir());
    InstallCrashHandler();
    Log("DKLauncher %s (сборка %d) старт", AppVersion(), AppBuild());
    LogHostSystem();

    const StartOptions opt = ParseStartOptions(cmdline, std::getenv("DKL_HIDDEN"));
    if (opt.reportMode) return AppReportCli(Widen(opt.reportZip), opt.reportSend);
    if (opt.shotStateSet) AppSetShotState(opt.shotState);

    if (opt.afterUpdate) {
        WaitForProcessEnd(opt.afterUpdatePid, kAfterUpdateWaitMs);
        Log("запуск после самообновления (прежний процесс %lu)",
            static_cast<unsigned long>(opt.afterUpdatePid));
    }

    if (!opt.hidden && !InstanceClaim()) {
        if (!InstanceSignalOther() && WinPlatformInit()) WinActivateOther();
        Log("лаунчер уже запущен — показано открытое окно");
        return 0;
    }

    const int baseW = AppBackgroundW(), baseH = AppBackgroundH();
    const int startX = opt.hidden ? kOffScreen : 0, startY = opt.hidden ? kOffScreen : 0;
    if (!WinPlatformInit() || !WinCreate(baseW, baseH, startX, startY) || !GfxInit(WinHandle()))
        return GraphicsFailed();

    AppInit();

    if (opt.hidden) {
        GfxSetUiScale(opt.hiddenScale);
        const float s = GfxUiScale();
        WinSetRect(kOffScreen, kOffScreen, int(baseW * s + 0.5f), int(baseH * s + 0.5f));
        WinShow(WinShowMode::Background);
        Log("режим --hidden: окно за экраном %dx%d", baseW, baseH);
    } else {
        ApplyUiScale();
        if (opt.show == StartShow::Minimized) {
            WinShow(WinShowMode::Minimized);
            Log("окно: свёрнуто (как до обновления)");
        } else if (opt.show == StartShow::Background) {
            WinShow(WinShowMode::Background);
            Log("окно: на заднем плане (как до обновления)");
        } else {
            WinShow(WinShowMode::Normal);
        }
    }

    const uint32_t startTick = TickCount();
    const std::wstring shotPath = Widen(opt.shotPath);
    int fbW = 0, fbH = 0;
    uint32_t activeAt = TickCount();
    uint64_t shown = 0;  // fingerprint of the frame on screen; 0 unknown
    FrameProbe probe;
    int framesBuilt = 0;
    for (;;) {
        probe.Taking();
        // Hidden runs (screenshots, tests) keep full speed.
        bool quiet = false;
        if (!opt.hidden && AppIdle() && TicksSince(activeAt) > kStayActiveMs) {
            if (WinWaitEvents(kIdleFrameS))
                activeAt = TickCount();
            else
                quiet = true;
        } else if (!AppIdle()) {
            activeAt = TickCount();
        }
        WinPollEvents();
        if (WinCloseRequested()) break;
        if (InstanceTakeShowRequest()) {
            if (WinIsMinimized()) WinRestore();
            WinShow(WinShowMode::Normal);
            WinFocus();
            activeAt = TickCount();
            quiet = false;
        }
        int w = 0, h = 0;
        WinFramebufferSize(w, h);
        if (w > 0 && h > 0 && (w != fbW || h != fbH)) {
            fbW = w;
            fbH = h;
            GfxResize(w, h);
        }
        if (!GfxBeginFrame()) continue;
        AppFrame();
        ++framesBuilt;
        bool lastFrame = false;
        // A picture is of a settled frame: the first frames still measure
        // contents (scroll bars, auto-sized windows appear one frame late),
        // and a slow start can use up the whole delay before the first one.
        if (!shotPath.empty() && TicksSince(startTick) >= opt.shotDelayMs &&
            framesBuilt > kShotSettleFrames) {
            if (GfxShotDone())
                lastFrame = true;
            else
                GfxRequestShot(shotPath);
        }
        if (quiet) {
            // Build the frame's draw data to compare it; GfxEndFrame renders
            // it again when it is drawn.
            ImGui::Render();
            const uint64_t now = AppFrameFingerprint();
            if (now != shown) {
                shown = now;
                GfxEndFrame();
            }
        } else {
            shown = 0;
            GfxEndFrame();
        }
        probe.Shown();
        if (AppWantClose()) {
            if (AppTakeScaleChange() && !opt.hidden) ApplyUiScale();
            break;
        }
        if (AppTakeScaleChange() && !opt.hidden) ApplyUiScale();
        if (lastFrame) break;
    }

    // The new build comes back in the state this window had.
    const bool minimized = WinIsMinimized();
    const bool background = !minimized && !WinIsFocused();
    AppShutdown();
    GfxShutdown();
    WinDestroy();
    InstanceRelease();
    if (AppRestartForUpdate()) SelfUpdateSpawnNew(minimized, background);
    Log("DKLauncher выход");
    return 0;
}

}  // namespace dkl
