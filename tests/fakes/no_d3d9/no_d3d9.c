// A Direct3D 9 that cannot start, as on a computer without a working
// graphics driver: put beside the launcher as d3d9.dll (Wine: with
// WINEDLLOVERRIDES d3d9=n, so that it is taken before Wine's own).
#include <windows.h>

__declspec(dllexport) void* WINAPI Direct3DCreate9(UINT sdkVersion) {
    (void)sdkVersion;
    return NULL;
}
