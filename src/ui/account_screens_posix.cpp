// Keyboard facts for the password hint: Caps Lock from the X keyboard
// state, the layout from the name of the active keyboard group.
#include "ui/account_screens.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstring>

namespace dkl {

KeyboardState QueryKeyboardState() {
    KeyboardState k;
    Display* dpy = glfwGetX11Display();
    if (!dpy) return k;
    XkbStateRec st{};
    if (XkbGetState(dpy, XkbUseCoreKbd, &st) != Success) return k;
    k.capsLock = (st.locked_mods & LockMask) != 0;
    XkbDescPtr desc = XkbAllocKeyboard();
    if (!desc) return k;
    if (XkbGetNames(dpy, XkbGroupNamesMask, desc) == Success && desc->names &&
        st.group < XkbNumKbdGroups && desc->names->groups[st.group] != None) {
        if (char* name = XGetAtomName(dpy, desc->names->groups[st.group])) {
            // Group names are the layouts' descriptions: "Russian",
            // "Russian (phonetic)", …
            k.russianLayout = std::strncmp(name, "Russian", 7) == 0;
            XFree(name);
        }
    }
    XkbFreeKeyboard(desc, 0, True);
    return k;
}

}  // namespace dkl
