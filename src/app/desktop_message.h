// A message to the player outside the launcher's own window, for failures
// that leave no window to draw in (graphics that cannot start).
#pragma once

#include <cstdlib>
#include <string>

namespace dkl {

// Shows title and text in a desktop message box and waits until the player
// closes it. False when no way to show one exists here (then only the log
// and stderr carry the message).
bool ShowDesktopMessage(const std::string& title, const std::string& text);

// An unattended run (DKL_UNATTENDED set and not "0": automated tests,
// screenshots) never waits for a click that will not come: no box is shown.
inline bool DesktopMessageUnattended() {
    const char* v = std::getenv("DKL_UNATTENDED");
    return v && *v && !(v[0] == '0' && v[1] == 0);
}

}  // namespace dkl
