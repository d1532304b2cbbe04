// What the log should say about the system the launcher runs on, beyond
// its own version.
#pragma once

namespace dkl {

// Under Wine: one line with Wine's version, the host system and the active
// code page. Elsewhere nothing. Nothing else depends on it.
void LogHostSystem();

}  // namespace dkl
