// The launcher's version text and build number, for any layer (start log
// line, title bar, about box, the self-update's comparison).
#pragma once

namespace dkl {

// Defined in version.cpp from the build settings.
const char* AppVersion();
int AppBuild();

}  // namespace dkl
