// Demonstration mode: fixed sample data for the screenshot states.
#pragma once

#include <string>

namespace dkl {

// Fills the application state for the named screenshot state. Preferences
// are only changed in memory (demonstration runs never save them).
void DemoSetup(const std::string& state);

}  // namespace dkl
