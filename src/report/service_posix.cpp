/*
 * POSIX process id, as a 32-bit value for ReportBoundary.
 */
#include <unistd.h>

#include "report/report_platform.h"

namespace dkl::report_platform {

uint32_t ProcessId() {
    return static_cast<uint32_t>(::getpid());
}

}  // namespace dkl::report_platform
