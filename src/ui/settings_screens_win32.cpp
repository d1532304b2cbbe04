// Platform facts of the settings pages: the code page the game client gets
// for non-Unicode text.
#include <windows.h>

#include "ui/settings_screens.h"

namespace dkl {

bool SystemAnsiIsCyrillic() {
    // The launcher itself runs with the UTF-8 code page (its manifest), so
    // GetACP answers for this process only; the system's setting for other
    // programs is the one the client gets.
    wchar_t acp[16] = {};
    DWORD size = sizeof(acp) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                     L"ACP", RRF_RT_REG_SZ, nullptr, acp, &size) == ERROR_SUCCESS) {
        return std::wstring(acp) == L"1251";
    }
    return GetACP() == 1251;
}

}  // namespace dkl
