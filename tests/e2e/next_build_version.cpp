// A later build of the launcher for the self-update test: the same program
// built with its own version text and build number. Linked ahead of the
// utility library, these definitions take the place of its version.cpp.
#include "util/version.h"

namespace dkl {

const char* AppVersion() {
    return DKL_NEXT_VERSION;
}
int AppBuild() {
    return DKL_NEXT_BUILD;
}

}  // namespace dkl
