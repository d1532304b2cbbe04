// The launcher's version text and build number, for any layer (start log
// line, title bar, about box).
#pragma once

#include "dkl/build_settings.h"

namespace dkl {

inline const char* AppVersion() {
    return build::kVersion;
}
inline int AppBuild() {
    return build::kBuildNumber;
}

}  // namespace dkl
