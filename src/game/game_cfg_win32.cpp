// Windows facts of the game settings file: the desktop work area, the
// missing-file test, Wine detection, sleep.
#include <windows.h>

#include "game/game_cfg.h"

namespace dkl {

bool SystemWorkArea(int& width, int& height) {
    RECT r{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return false;
    width = r.right - r.left;
    height = r.bottom - r.top;
    return width > 0 && height > 0;
}

bool GameCfgFileMissing(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// Wine's ntdll exports wine_get_version; Windows' does not.
bool ClientUnderWine(const std::wstring&) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void GameCfgSleepMs(int ms) {
    Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0);
}

}  // namespace dkl
