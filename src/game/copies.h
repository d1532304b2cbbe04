// Game copies (one folder per server beside the launcher) and the clients
// the launcher started.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace dkl {

// A client started by the launcher.
struct RunningClient {
    uint32_t pid = 0;
    std::string login;
    int server = 0;    // copy index
    int process = -1;  // process handle (pidfd) when it could be opened, else -1
    uint32_t startTick = 0;
};

// An abnormal client exit waiting for the automatic report.
struct GameExit {
    int server = 0;
    uint32_t exitCode = 0;
    uint32_t seconds = 0;
};

// Plain copy folder of index 0..2.
std::wstring WideDir(int index);
// Folder of the copy in use (the "_classic" one while that variant is chosen).
std::wstring CopyDir(int index);
// Configuration entry of the index; the test server's addresses come from
// the access probe.
GameServerCfg CopyServer(int index);
// A client of this copy is running (started by anyone).
bool GameRunningIn(const std::wstring& copyDir);
// Lower-case MD5 of the copy's client executable, or empty. UI thread.
std::string ClientHash(int index);
// Sends the selected server and its client hash with the next sign-ins.
void UpdateClientContext();

void AddRunning(uint32_t pid, const std::string& login, int index);
bool RunningFor(const std::string& login, int index);
// Parallel-play rules; sets the status when it refuses.
bool CanLaunchMore(int index, const GameServerCfg& server);
// Removes ended clients, recording abnormal exits. Takes g_mu only to copy
// and update the list; the process checks run outside it. UI thread.
void PruneRunning();
// Removes desktop entries of the older launcher distribution (detached).
void RemoveOldShortcutsAsync();
// The same clean-up over the given folders, on the calling thread.
void RemoveOldShortcutsIn(const std::vector<std::wstring>& folders);

// How a process ended, as far as the launcher can tell.
struct ProcEnd {
    bool known = false;     // only for the launcher's own children
    bool signaled = false;  // ended by a signal (POSIX)
    int signal = 0;
    uint32_t code = 0;  // exit code (full 32 bits on Windows)
};
// An end worth a report: a signal other than SIGINT (a crash or a kill), or
// an NTSTATUS-style code of 0xC0000000 and above other than the Ctrl+C one.
// Wine passes only the low 8 bits of a Windows exit code to the host, so a
// crashed client under Wine is seen here as a plain small exit code.
bool IsAbnormalEnd(const ProcEnd& end);
// The number recorded for an abnormal end: the signal number, else the code.
uint32_t EndCode(const ProcEnd& end);

// Platform layer (copies_posix.cpp).
// Handle to watch a process (pidfd); -1 when it cannot be opened.
int OpenProcessHandle(uint32_t pid);
void CloseProcessHandle(int handle);
// True when the process has ended; end is filled (and the process reaped)
// when it is the launcher's own child.
bool ProcessEnded(int handle, ProcEnd* end);
// Sends the kill signal and, for the launcher's own child, reaps it.
void TerminateProcessHandle(int handle);
// Some process runs this program file: by its executable, or as the Windows
// program of a Wine process (its command line names the file).
bool ProgramRunning(const std::wstring& programPath);
// Unix form of a path: "Z:\a\b" (Wine's root drive) becomes "/a/b"; other
// text is returned as it is.
std::string UnixPathFromWine(const std::string& path);
// The folders whose shortcuts the clean-up looks at: the desktop and the
// application entries folder here, the user's and the public desktop on
// Windows.
std::vector<std::wstring> ShortcutFolders();
// The file name ending of a shortcut (".desktop"; ".lnk" on Windows).
extern const char kShortcutExt[];
// The program a shortcut starts (a desktop entry's Exec program; a shell
// link's target on Windows); false when the shortcut cannot be read.
bool ReadShortcutTarget(const std::wstring& path, std::string& target);

// The calling thread's last system error code (errno here).
unsigned long LastSystemError();

}  // namespace dkl
