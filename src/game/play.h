// The Play flow: a Play press waits for its copy's check, then the play
// worker asks for a game session, arms the login proxy, prepares the copy
// and starts its client. The test server has a parallel flow that asks for
// test access instead.
#pragma once

#include <string>

namespace dkl {

// Port of the game login proxy.
inline constexpr int kLoginProxyPort = 8455;

// The Play button for the selected server. UI thread.
void RequestPlay();
// Checks the parallel-play rules and runs the play worker for g_server on
// the sign-in worker. UI thread.
void StartPlayChecked();
// Test-server play; skipCheck once its copy has been checked. UI thread.
void StartPlayTest(bool skipCheck);
// Frame-driver steps: a game-server Play waiting for its copy's check, and
// the same for the test server. UI thread, once per frame.
void PendingPlayStep();
void PendingTestPlayStep();

// The launcher's own client build ("exe_override"), or empty.
std::wstring ClientOverridePath();
// The client executable carries the autologin patch of the launcher's
// client build.
bool HasAutologinPatch(const std::string& exe);
// Puts the launcher's client build into the copy, unless the copy's client
// already is that build or carries the patch. A failure is only logged.
void InstallClientOverride(const std::wstring& copyDir);

// True once after a launch asked to minimise the launcher window (the
// "minimize_on_play" preference); the frame driver does it on the UI
// thread.
bool TakeMinimizeRequest();

}  // namespace dkl
