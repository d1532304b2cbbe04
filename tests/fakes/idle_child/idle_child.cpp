// A stand-in for the programs the launcher starts on Windows (game client,
// relay): idle_child <ms> <exit code> [<file> <args...>]. It writes the
// arguments after <file> into <file>, one per line, stays up for <ms>
// milliseconds (or until ended) and exits with the code. When the event
// named by DKL_CHILD_READY exists, it is set once the file is written.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (argc >= 4) {
        if (std::FILE* f = std::fopen(argv[3], "wb")) {
            for (int i = 4; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
            std::fclose(f);
        }
    }
    char name[256];
    if (GetEnvironmentVariableA("DKL_CHILD_READY", name, sizeof name) > 0) {
        if (HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, name)) {
            SetEvent(ev);
            CloseHandle(ev);
        }
    }
    Sleep(static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)));
    return static_cast<int>(std::strtoul(argv[2], nullptr, 0));
}
