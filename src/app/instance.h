// One launcher window per user: the first normal start claims the instance,
// a later one asks it to come to the front and exits.
#pragma once

#include <string>

namespace dkl {

// True when this process now holds the claim (or no claim can be made at
// all, or a program of another user holds it: logged, and the launcher
// starts without the check); false when another launcher of this user and
// data folder holds it.
bool InstanceClaim();
// Asks the holder of the claim to show its window. False when it could not
// be reached or is not a program of this user.
bool InstanceSignalOther();
// Holder only: true when another start of this user asked for the window
// since the last call. Never blocks.
bool InstanceTakeShowRequest();
void InstanceRelease();
// Name of the claim (tests).
std::string InstanceSocketName();

}  // namespace dkl
