// Built-in roots, the process-wide own-roots mode and the refusal log line.
#include "net/tls_roots.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "util/log.h"

namespace dkl {
namespace tls_builtin {
extern const unsigned char kIsrgRootX1[1391];
extern const unsigned char kIsrgRootX2[543];
}  // namespace tls_builtin

namespace {

std::atomic<bool> g_tlsOwnRoots{false};
// 0 = not read yet, 1 = absent, 2 = present. Reading the environment twice
// from racing threads gives the same answer, so a plain CAS is enough.
std::atomic<int> g_forced{0};

std::mutex g_rootsMu;
std::vector<std::string> g_rootsForTest;

std::vector<std::string> BuiltInRoots() {
    using namespace tls_builtin;
    return {std::string(reinterpret_cast<const char*>(kIsrgRootX1), sizeof kIsrgRootX1),
            std::string(reinterpret_cast<const char*>(kIsrgRootX2), sizeof kIsrgRootX2)};
}

}  // namespace

bool TlsOwnRootsForced() {
    int v = g_forced.load();
    if (v == 0) {
        v = std::getenv("DK_TLS_OWN_ROOTS") != nullptr ? 2 : 1;
        int expected = 0;
        if (!g_forced.compare_exchange_strong(expected, v)) v = expected;
    }
    return v == 2;
}

bool TlsOwnRootsSticky() {
    return g_tlsOwnRoots.load();
}

bool TlsOwnRootsSwitchOn() {
    return !g_tlsOwnRoots.exchange(true);
}

void LogOwnRootsRefusal(const std::string& host, const std::string& reason) {
    Log("TLS: сертификат %s не прошёл проверку (%s) — запрос прерван", host.c_str(),
        reason.c_str());
}

std::vector<std::string> OwnRoots() {
    std::lock_guard<std::mutex> lock(g_rootsMu);
    return g_rootsForTest.empty() ? BuiltInRoots() : g_rootsForTest;
}

void SetOwnRootsForTest(const std::vector<std::string>& der) {
    std::lock_guard<std::mutex> lock(g_rootsMu);
    g_rootsForTest = der;
}

void ResetTlsModeForTest() {
    g_tlsOwnRoots = false;
    g_forced = 0;
}

}  // namespace dkl
