// Browser sign-in: the player signs in on the game site, and the site sends
// the browser back to a one-shot loopback receiver with the result.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "account/auth.h"

namespace dkl {

// Blocks until the site's callback arrives, cancel is set or timeoutMs
// pass (sign-in worker). Never throws; the result says why it failed.
ClearResult RequestWebTicket(const std::atomic<bool>& cancel, int timeoutMs);

// The receiver's answer to the browser: the success or the failure page.
std::string WebSigninPage(bool success);

// Test seam: receives the sign-in URL instead of the browser; an empty
// function restores OpenUrl.
void SetWebOpenerForTest(std::function<void(const std::string&)> opener);

}  // namespace dkl
