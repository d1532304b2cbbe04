// The launcher's own update watcher: checks the "launcher" channel at start,
// every 30 minutes and on a kick, installs a newer build into the launcher's
// folder while it runs, and builds the restart into it.
#pragma once

#include <string>
#include <vector>

namespace dkl {

// Deletes the "*.dkold" files a previous update left in the launcher's
// folder (not in its subfolders). Failures are ignored.
void SelfUpdateCleanup();
// Starts the watcher once per process, unless the configuration turns
// self-update off or has no update base (then one log line).
void SelfUpdateStart();
// Asks the watcher to look for a new launcher build at once; any thread.
void SelfUpdateKick();
// How many kicks were requested in this run.
int SelfUpdateKickCount();
// True once a newer build is installed and waits for the restart; version
// gets its version text.
bool SelfUpdateReady(std::string& version);
// Status text for the bottom bar; empty when there is nothing to say.
std::string SelfUpdateStatus();
// Stops the watcher; a download in progress is cancelled.
void SelfUpdateStop();
// Starts the launcher's executable (the new build after an update) with
// "--after-update=" this process id, the window state and this process's
// other arguments. False (and a log line) when it cannot be started.
bool SelfUpdateSpawnNew(bool minimized, bool background);

// The arguments of the restarted launcher after the program name: the
// previous process id, exactly one start option, then ownArgs without any
// "--after-update=..." or start option of their own.
std::vector<std::string> SelfUpdateArgs(const std::vector<std::string>& ownArgs, long pid,
                                        bool minimized, bool background);

// One check on the calling thread, as the watcher runs it.
void SelfUpdateCheckOnce();
// Takes exe as the running executable (tests; empty: the real one).
void SelfUpdateSetExeForTest(const std::wstring& exe);
// Stops the watcher and puts every flag and text back (tests).
void SelfUpdateResetForTest();

// The flows call this with every auth reply: a refusal for an old launcher
// version kicks the watcher.
inline void KickIfVersionRefused(bool needUpdate) {
    if (needUpdate) SelfUpdateKick();
}

}  // namespace dkl
