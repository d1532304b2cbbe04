// Entry-point rules that need no window: the command line, the start options
// and the window scale. Kept apart from the entry point so they can be tested.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dkl {

// Plain, case-sensitive substring search over the whole command line.
bool CmdHas(std::string_view cmdline, std::string_view option);
// The characters right after the option up to the first space or the end of
// the line (no quoting); empty when the option is absent.
std::string CmdValue(std::string_view cmdline, std::string_view option);
// The argument vector joined with single spaces (the program name left out),
// the form the option rules above search.
std::string JoinArgs(int argc, const char* const* argv);

enum class StartShow { Normal, Minimized, Background };

struct StartOptions {
    // Report mode: a non-empty "--report-zip=" value or "--report-send".
    bool reportMode = false;
    std::string reportZip;
    bool reportSend = false;

    std::string shotPath;     // screenshot run when not empty
    uint32_t shotDelayMs = 4000;
    bool shotStateSet = false;  // a screenshot path was given: the state is passed on
    std::string shotState;

    bool hidden = false;       // off-screen window, no single-instance check
    float hiddenScale = 1.0f;  // "--scale=" of a hidden run

    bool afterUpdate = false;  // "--after-update=" with a non-empty value
    long afterUpdatePid = 0;   // 0 when the value is not a process id
    StartShow show = StartShow::Normal;
};

// Applies every option rule to one command line. envHidden is the value of
// DKL_HIDDEN, or nullptr when the variable does not exist.
StartOptions ParseStartOptions(std::string_view cmdline, const char* envHidden);

struct ScaledWindow {
    float scale = 1.0f;
    int x = 0, y = 0, w = 0, h = 0;
};

// The window scale of a normal run: at most 94 % of the work area either
// way; pct >= 1 asks for that percentage, otherwise the larger of the
// content scale (1.0 = 96 DPI) and 78 % of the work-area height, rounded to
// 0.05; never below 0.6. The window is centred in the work area.
ScaledWindow ComputeUiScale(int workX, int workY, int workW, int workH, float dpiScale, int pct,
                            int baseW, int baseH);

}  // namespace dkl
