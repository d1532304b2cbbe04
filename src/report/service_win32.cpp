/*
 * Windows process id, as a 32-bit value for ReportBoundary.
 */
#include <windows.h>

#include "report/report_platform.h"

namespace dkl::report_platform {

uint32_t ProcessId() {
    return static_cast<uint32_t>(GetCurrentProcessId());
}

}  // namespace dkl::report_platform
