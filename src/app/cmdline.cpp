/*
 * Parses the joined command line into start options with plain substring rules, and derives the
 * scaled, centred window from the work area, content scale and scale preference.
 */
#include "app/cmdline.h"

#include <algorithm>
#include <cmath>

#include "util/strings.h"

namespace dkl {

bool CmdHas(std::string_view cmdline, std::string_view option) {
    return cmdline.find(option) != std::string_view::npos;
}

std::string CmdValue(std::string_view cmdline, std::string_view option) {
    size_t at = cmdline.find(option);
    if (at == std::string_view::npos) return {};
    std::string_view rest = cmdline.substr(at + option.size());
    size_t sp = rest.find(' ');
    return std::string(sp == std::string_view::npos ? rest : rest.substr(0, sp));
}

std::string JoinArgs(int argc, const char* const* argv) {
    std::string out;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) out += ' ';
        out += argv[i];
    }
    return out;
}

StartOptions ParseStartOptions(std::string_view cmdline, const char* envHidden) {
    StartOptions o;
    o.reportZip = CmdValue(cmdline, "--report-zip=");
    o.reportSend = CmdHas(cmdline, "--report-send");
    o.reportMode = !o.reportZip.empty() || o.reportSend;

    o.shotPath = CmdValue(cmdline, "--shot=");
    std::string delay = CmdValue(cmdline, "--shot-delay=");
    // Negative delays become 0.
    if (!delay.empty()) o.shotDelayMs = uint32_t(std::max(0, AtoiC(delay)));
    // A screenshot run is always hidden, whatever "--hidden" says.
    if (!o.shotPath.empty()) {
        o.shotStateSet = true;
        o.shotState = CmdValue(cmdline, "--shot-state=");
        o.hidden = true;
    } else {
        o.hidden = CmdHas(cmdline, "--hidden");
    }
    // Only the first character counts; the variable may hold anything.
    if (envHidden && envHidden[0] == '1') o.hidden = true;

    std::string scale = CmdValue(cmdline, "--scale=");
    if (!scale.empty()) {
        // For example, "--scale=150" gives 1.5, while "--scale=20" gives 0.2, which falls back to
        // 1.0.
        float s = float(AtoiC(scale)) / 100.0f;
        o.hiddenScale = s <= 0.25f ? 1.0f : s;
    }

    std::string after = CmdValue(cmdline, "--after-update=");
    bool minimized = CmdHas(cmdline, "--start-minimized");
    bool background = CmdHas(cmdline, "--start-background");
    bool normal = CmdHas(cmdline, "--start-normal");
    if (!after.empty()) {
        o.afterUpdate = true;
        // Negative numbers become 0, which makes no process to wait for.
        o.afterUpdatePid = std::max(0, AtoiC(after));
        // After a self-update the window comes back minimised unless the old
        // window was in the background or shown normally.
        if (minimized || (!background && !normal))
            o.show = StartShow::Minimized;
        else if (background)
            o.show = StartShow::Background;
    } else if (minimized) {
        o.show = StartShow::Minimized;
    } else if (background) {
        o.show = StartShow::Background;
    }
    return o;
}

ScaledWindow ComputeUiScale(int workX, int workY, int workW, int workH, float dpiScale, int pct,
                            int baseW, int baseH) {
    // The window may take at most 94 % of the work area in either direction.
    double fit = std::min(0.94 * workW / baseW, 0.94 * workH / baseH);
    double scale;
    if (pct >= 1) {
        scale = std::min(pct / 100.0, fit);
    } else {
        // Example with a 1920x1040 work area, base 1000x666 and content scale 1.0: tall is 1.218,
        // rounded to 1.2; fit is about 1.468, so the scale stays 1.2.
        double tall = 0.78 * workH / baseH;
        double s = std::round(std::max(double(dpiScale), tall) * 20.0) / 20.0;
        scale = std::min(s, fit);
    }
    // The 0.6 floor applies even when it makes the window larger than the fit limit.
    scale = std::max(scale, 0.6);
    ScaledWindow w;
    w.scale = float(scale);
    w.w = int(std::lround(baseW * scale));
    w.h = int(std::lround(baseH * scale));
    // Integer halving centres the window. With the example above the window is 1200x799 at work
    // offset (360, 120).
    w.x = workX + (workW - w.w) / 2;
    w.y = workY + (workH - w.h) / 2;
    return w;
}

}  // namespace dkl
