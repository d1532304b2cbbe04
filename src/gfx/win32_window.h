// Inside the graphics layer: the Win32 window behind the opaque handle and
// the hook through which its window procedure feeds the UI library.
#pragma once

#include <windows.h>

#include "gfx/window.h"

namespace dkl {

inline HWND Win32Window(WinWindow* handle) {
    return reinterpret_cast<HWND>(handle);
}

// Hands a window message to the UI library's Win32 back-end, which queues
// it as an input event; non-zero when the message was consumed. Set by the
// renderer.
LRESULT GfxWndProcHandler(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace dkl
