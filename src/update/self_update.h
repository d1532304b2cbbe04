// The launcher's own update watcher.
#pragma once

namespace dkl {

// Asks the watcher to look for a new launcher build at once.
void SelfUpdateKick();
// How many kicks were requested in this run (the watcher consumes them).
int SelfUpdateKickCount();
// The flows call this with every auth reply: a refusal for an old launcher
// version kicks the watcher.
inline void KickIfVersionRefused(bool needUpdate) {
    if (needUpdate) SelfUpdateKick();
}

}  // namespace dkl
