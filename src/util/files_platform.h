// What each platform's file helpers give the portable part (files.cpp).
// Only the file helpers include this.
#pragma once

#include <string>

#include "util/files.h"

namespace dkl {

// The running program's folder as the system reports it; empty when unknown.
std::wstring SystemExeDir();
// The per-user data folder the system has for the launcher ("Draskel" in the
// user's settings folder); empty when the system names none.
std::wstring SystemAppDataDir();
// What a platform error code means for the player; Clear for the others.
DiskTrouble DiskTroubleOf(unsigned long platformError);

}  // namespace dkl
