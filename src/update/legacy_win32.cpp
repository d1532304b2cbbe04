/*
 * Returns GetLastError as the last system error code on Windows.
 */
#include <windows.h>

#include "update/legacy.h"

namespace dkl {

unsigned long LegacyLastError() {
    return GetLastError();
}

}  // namespace dkl
