// Desktop message on Windows: a system message box, which needs no window
// of the launcher's own.
#include <windows.h>

#include "app/desktop_message.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {

bool ShowDesktopMessage(const std::string& title, const std::string& text) {
    if (DesktopMessageUnattended()) {
        Log("сообщение на рабочем столе не показано: запуск без игрока (DKL_UNATTENDED)");
        return false;
    }
    std::wstring t = Widen(title), m = Widen(text);
    int rc = MessageBoxW(nullptr, m.c_str(), t.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    if (rc == 0) {
        Log("сообщение на рабочем столе: MessageBoxW err=%lu", GetLastError());
        return false;
    }
    Log("сообщение на рабочем столе: MessageBoxW");
    return true;
}

}  // namespace dkl
