// A Linux launcher runs on its own system: nothing to add to the log.
#include "app/host.h"

namespace dkl {

void LogHostSystem() {}

}  // namespace dkl
