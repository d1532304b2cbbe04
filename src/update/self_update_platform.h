// The few process facts the self-update needs from the system.
#pragma once

#include <string>
#include <vector>

namespace dkl {

// Full path of the running executable. After the file was replaced this is
// still the path under which the new build now lies.
std::wstring SelfExePath();
// This process's own arguments after the program name, as it was started.
std::vector<std::string> SelfOwnArgs();
long SelfProcessId();
// Starts exe with args (after the program name) in folder dir, handing it no
// open files of this process. False with the system error code.
bool SelfSpawn(const std::wstring& exe, const std::vector<std::string>& args,
               const std::wstring& dir, unsigned long& error);

}  // namespace dkl
