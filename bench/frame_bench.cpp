// CPU time of one launcher frame (frame driver plus rendering) in the
// "authed" demonstration state, over 600 frames of a hidden window. Prints
// figures; asserts nothing. Uses DISPLAY, or a private Xvfb when it is unset.
//
//   frame_bench [frames]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/app.h"
#include "gfx/gfx.h"
#include "gfx/window.h"
#include "support/test_support.h"
#include "support/xvfb_display.h"
#include "util/files.h"
#include "util/log.h"

namespace {

double CpuMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    // Gives milliseconds from any clock id. The same helper reads the monotonic clock for wall
    // time and the thread or process CPU clocks for CPU time.
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Stats {
    double mean = 0, p50 = 0, p95 = 0, max = 0;
};

Stats Summarise(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    for (double x : v) s.mean += x;
    s.mean /= double(v.size());
    s.p50 = v[v.size() / 2];
    // The 95th-percentile index is clamped to the last element: 600 samples give index 570, and a
    // single sample gives 0.
    s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
    s.max = v.back();
    return s;
}

void Print(const char* what, const Stats& s) {
    std::printf("%-44s mean %6.3f  p50 %6.3f  p95 %6.3f  max %6.3f ms\n", what, s.mean, s.p50,
                s.p95, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dkl;
    // A non-numeric or non-positive argument still gives one frame, since atoi yields 0 and max
    // raises it to 1.
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
    test::XDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "frame_bench: no display: %s\n", display.error().c_str());
        return 1;
    }
    test::TempDir data;
    // The data folder is set before LogInit, so the log and the app data land in the temporary
    // folder.
    SetAppDataDirForTest(data.path());
    LogInit(data.path());

    // The demonstration state is chosen before AppInit runs, so the measured frames draw that
    // state.
    AppSetShotState("authed");
    // Start-up steps one by one, as the entry point runs them.
    const double s0 = CpuMs(CLOCK_MONOTONIC);
    bool ok = WinPlatformInit();
    const double s1 = CpuMs(CLOCK_MONOTONIC);
    // Each step runs only if the ones before it succeeded. The timestamps between the steps split
    // start-up into display, window, graphics and AppInit costs.
    ok = ok && WinCreate(AppBackgroundW(), AppBackgroundH(), -4000, -4000);
    const double s2 = CpuMs(CLOCK_MONOTONIC);
    ok = ok && GfxInit(WinHandle());
    const double s3 = CpuMs(CLOCK_MONOTONIC);
    if (!ok) {
        std::fprintf(stderr, "frame_bench: graphics failed\n");
        return 1;
    }
    AppInit();
    const double s4 = CpuMs(CLOCK_MONOTONIC);
    WinShow(WinShowMode::Background);

    auto frame = [](double* appMs) {
        WinPollEvents();
        // A frame whose begin fails is skipped and reported as false, so the printed frame count
        // can fall below the requested one.
        if (!GfxBeginFrame()) return false;
        const double a0 = CpuMs(CLOCK_THREAD_CPUTIME_ID);
        AppFrame();
        // appMs covers AppFrame alone on this thread's CPU clock, leaving out event polling and
        // rendering.
        if (appMs) *appMs = CpuMs(CLOCK_THREAD_CPUTIME_ID) - a0;
        GfxEndFrame();
        return true;
    };
    const double s5 = CpuMs(CLOCK_MONOTONIC);
    frame(nullptr);
    const double s6 = CpuMs(CLOCK_MONOTONIC);
    std::printf(
        "start-up: display %.0f ms, window %.0f ms, graphics %.0f ms, AppInit %.0f ms, "
        "first frame %.0f ms; %.0f ms in all\n",
        s1 - s0, s2 - s1, s3 - s2, s4 - s3, s6 - s5, s6 - s0);
    // Warm-up: fonts, textures and the renderer's shaders settle.
    for (int i = 0; i < 60; ++i) frame(nullptr);

    std::vector<double> app, whole, thread, wall;
    const double wall0 = CpuMs(CLOCK_MONOTONIC), proc0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < frames; ++i) {
        const double p0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID), t0 = CpuMs(CLOCK_THREAD_CPUTIME_ID);
        double a = 0;
        if (!frame(&a)) continue;
        app.push_back(a);
        thread.push_back(CpuMs(CLOCK_THREAD_CPUTIME_ID) - t0);
        // The process CPU clock also counts work on other threads during the frame, so this figure
        // can exceed the thread figure.
        whole.push_back(CpuMs(CLOCK_PROCESS_CPUTIME_ID) - p0);
    }
    const double wallMs = CpuMs(CLOCK_MONOTONIC) - wall0,
                 procMs = CpuMs(CLOCK_PROCESS_CPUTIME_ID) - proc0;

    std::printf("frames: %zu of %d, refresh %d Hz, display %s\n", app.size(), frames,
                WinRefreshRate(), display.name().c_str());
    Print("AppFrame (UI thread CPU)", Summarise(app));
    Print("AppFrame + rendering (UI thread CPU)", Summarise(thread));
    Print("AppFrame + rendering (all threads CPU)", Summarise(whole));
    std::printf("whole run: %.0f ms wall, %.0f ms CPU, %.1f %% of one core\n", wallMs, procMs,
                100.0 * procMs / wallMs);

    // Shutdown runs in the reverse order of initialisation.
    AppShutdown();
    GfxShutdown();
    WinDestroy();
    return 0;
}
