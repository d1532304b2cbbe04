// Only the two version functions live in this file: a test build of the
// launcher links its own definitions in their place (see tests/e2e).
#include "util/version.h"

#include "dkl/build_settings.h"

namespace dkl {

const char* AppVersion() {
    return build::kVersion;
}
int AppBuild() {
    return build::kBuildNumber;
}

}  // namespace dkl
