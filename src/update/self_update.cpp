#include "update/self_update.h"

#include <atomic>

#include "util/log.h"

namespace dkl {
namespace {
std::atomic<int> g_kicks{0};
}  // namespace

// The watcher that acts on kicks is not running in this build yet; the
// request is kept so it can pick it up when it starts.
void SelfUpdateKick() { g_kicks.fetch_add(1); }

int SelfUpdateKickCount() { return g_kicks.load(); }

}  // namespace dkl
