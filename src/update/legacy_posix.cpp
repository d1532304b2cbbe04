/*
 * Returns errno as the last system error code on POSIX builds.
 */
#include <cerrno>

#include "update/legacy.h"

namespace dkl {

unsigned long LegacyLastError() {
    return static_cast<unsigned long>(errno);
}

}  // namespace dkl
