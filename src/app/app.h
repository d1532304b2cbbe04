// The small interface through which the entry point drives the application:
// start-up, one frame, the close and restart requests, the scale preference
// and the orderly stop.
#pragma once

#include <cstdint>
#include <string>

#include "util/version.h"

namespace dkl {

// Start-up of the application state; after the graphics layer is ready.
void AppInit();
// Builds one frame of UI between GfxBeginFrame and GfxEndFrame.
void AppFrame();
// Cancels and joins the workers, releases the news textures and saves the
// preferences (not in demonstration mode). Before the graphics go away.
void AppShutdown();

// The player asked to close (or a restart into a launcher update is due).
bool AppWantClose();
// Nothing on screen changes by itself right now: no sign-in, launch, update
// or pending Play runs. The entry point then redraws less often.
bool AppIdle();
// Fingerprint of the draw data the UI library rendered last (after
// ImGui::Render): equal fingerprints draw equal pictures.
uint64_t AppFrameFingerprint();
// A downloaded launcher update waits to be started after exit.
bool AppRestartForUpdate();
// ui_scale preference in percent; 0 or less means automatic. Always 100 in
// demonstration mode.
int AppUiScalePct();
// Returns and clears the "scale preference changed" flag.
bool AppTakeScaleChange();
// Screenshot state text; anything but "live" turns on demonstration mode.
void AppSetShotState(const std::string& state);

inline int AppBackgroundW() { return 1000; }
inline int AppBackgroundH() { return 666; }

}  // namespace dkl
