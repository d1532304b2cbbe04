// Wine's ntdll exports its version and the host's name; Windows' does not.
#include <windows.h>

#include "app/host.h"
#include "util/log.h"

namespace dkl {

// Wine is recognised by the wine_get_version export in ntdll. Looking the module up with
// GetModuleHandleW loads nothing, so no handle has to be freed.
void LogHostSystem() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return;
    using VersionFn = const char*(CDECL*)();
    using HostFn = void(CDECL*)(const char**, const char**);
    auto version = reinterpret_cast<VersionFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
    // Without that export the process runs on plain Windows, and nothing is logged.
    if (!version) return;
    const char* system = nullptr;
    const char* release = nullptr;
    auto host = reinterpret_cast<HostFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_host_version")));
    // The host export is optional. Without it, system and release stay null and are logged as "?".
    if (host) host(&system, &release);
    const char* v = version();
    Log("Wine %s на %s %s, кодовая страница %u", v ? v : "?", system ? system : "?",
        release ? release : "?", GetACP());
}

}  // namespace dkl
