// Start after a self-update: the new launcher waits for the old one to end
// before it claims the single instance.
#pragma once

namespace dkl {

// Returns when the process has ended or the time is up. A process that
// cannot be opened (already gone) is not waited for.
void WaitForProcessEnd(long pid, int timeoutMs);

}  // namespace dkl
