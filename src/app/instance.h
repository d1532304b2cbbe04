// One launcher window per user: the first normal start claims the instance,
// a later one asks it to come to the front and exits.
#pragma once

namespace dkl {

// True when this process now holds the claim (or no claim can be made at
// all); false when another launcher of this user and data folder holds it.
bool InstanceClaim();
// Asks the holder of the claim to show its window. False when it could not
// be reached.
bool InstanceSignalOther();
// Holder only: true when another start asked for the window since the last
// call. Never blocks.
bool InstanceTakeShowRequest();
void InstanceRelease();

}  // namespace dkl
