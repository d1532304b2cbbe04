/*
 * Waits for GLFW events up to `seconds` and reports an early wake when less than 90% of that time
 * passed.
 */
#include <GLFW/glfw3.h>

#include <chrono>

#include "app/window_glue.h"

namespace dkl {

bool WinWaitEvents(double seconds) {
    const auto t0 = std::chrono::steady_clock::now();
    glfwWaitEventsTimeout(seconds);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - t0;
    // The 10% margin absorbs timer slack. For example, with seconds = 2 a return after 1.7 s
    // counts as an event and one after 1.95 s does not. With seconds = 0 the result is always
    // false.
    return waited.count() < seconds * 0.9;
}

}  // namespace dkl
