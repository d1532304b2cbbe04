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
// The data folder's path as AppDataDir finds it, without creating it.
std::wstring DataDirPath();
// Takes group and other rights off the data folder and everything in it
// (folders 0700, files 0600; links are not followed). Once per folder and
// process, from AppDataDir: older builds made them readable for all.
void MakeDataDirPrivate(const std::wstring& dir);
// What a platform error code means for the player; Clear for the others.
DiskTrouble DiskTroubleOf(unsigned long platformError);

}  // namespace dkl
