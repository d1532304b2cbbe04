// Account flows: the screens call the start operations on the UI thread;
// the work runs on the sign-in worker or detached threads and publishes
// its outcome into the application state.
#pragma once

#include <functional>
#include <string>

#include "account/auth.h"
#include "config/prefs.h"

namespace dkl {

// Runs fn on the sign-in worker after the previous job has finished.
void RunAuth(std::function<void()> fn);
// Joins the sign-in worker if it runs (shutdown and tests).
void JoinAuthWorker();

void StartClear();
// Browser sign-in: waits up to 5 minutes for the site, g_webCancel ends it.
void StartWebClear();
// The job StartRestore runs; AppInit hands it to RunAuth after loading g_known.
void StartRestore();
void StartSwitch(const SavedAccount& saved);
void AcceptLogin(const std::string& login, const std::string& device, const ProfileToken& token,
                 const EulaState& eula);
void ForgetLogin(const std::string& message);
void ForgetSaved(const std::string& device);
bool SameLogin(const std::string& a, const std::string& b);
std::string AccountCopy();

void FetchFeedAsync();
void FetchProfileAsync();
void FetchEulaAsync();
void StartEulaAccept();
void ProbeTestAccessAsync();

// Usable profile token: filled in and more than 60 s before its expiry.
bool TokenFresh(const ProfileToken& t, int64_t nowSeconds);

// Waits until every detached flow thread started by this module has
// finished (tests and orderly shutdown).
void WaitDetachedFlows();

}  // namespace dkl
