// Inside the graphics layer (and its tests): the GLFW window behind the
// opaque handle.
#pragma once

#include <GLFW/glfw3.h>

#include "gfx/window.h"

namespace dkl {

inline GLFWwindow* GlfwWindow(WinWindow* handle) {
    return reinterpret_cast<GLFWwindow*>(handle);
}

}  // namespace dkl
