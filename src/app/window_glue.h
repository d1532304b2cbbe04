// Window-system calls the entry point needs beyond the window layer.
#pragma once

namespace dkl {

// Sleeps until a window event arrives or the time is up, handling the
// events that arrived. True when an event ended the wait early.
bool WinWaitEvents(double seconds);

}  // namespace dkl
