#include "game/route.h"

#include <mutex>

#include "config/config.h"
#include "game/copies.h"
#include "net/socks_bridge.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

// The game relay. The play worker replaces it while the UI thread's launch
// checks read it, hence the lock; preparations themselves run one at a time.
std::mutex g_relayMu;
// A handle of -1 means no game relay; the target is set only when a relay actually started.
std::mutex g_prepareMu;
int g_gameRelay = -1;
std::string g_gameRelayTarget;

// Example: host "h" and port 7777 give "h:7777", the key that decides whether a running relay can
// be reused.
std::string TargetOf(const GameServerCfg& s) {
    return s.gameHost + ":" + std::to_string(s.gamePort);
}

// A negative handle counts as no relay; otherwise ProcessEnded decides whether the relay has
// exited.
bool Alive(int handle) {
    return handle >= 0 && !ProcessEnded(handle, nullptr);
}

// A negative handle is a no-op and the handle is reset to -1, so repeated calls do nothing more.
void EndProcess(int& handle) {
    if (handle < 0) return;
    TerminateProcessHandle(handle);
    CloseProcessHandle(handle);
    handle = -1;
}

// Characters that may follow a tag name, so "<Address" followed by one of them is that element and
// not one like "<AddressList".
bool NameEnd(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>';
}

}  // namespace

std::wstring RelayProgramPath() {
    return JoinPath(ExeDir(), Widen(RelayProgramName()));
}

// Edits only the first Address element between <Client> and <Worlds>, or the file end; the file is
// rewritten only when the value actually changes.
void SetClientGameAddress(const std::wstring& path, const std::string& address) {
    std::string text;
    if (!ReadFileAll(path, text)) return;
    size_t client = text.find("<Client>");
    if (client == std::string::npos) return;
    size_t worlds = text.find("<Worlds>");
    size_t limit = worlds != std::string::npos && worlds > client ? worlds : text.size();
    // The element must be Address itself, and the value its own attribute:
    // a later element's Value must never receive the server address.
    size_t addr = client;
    while (true) {
        addr = text.find("<Address", addr);
        if (addr == std::string::npos || addr >= limit) return;
        // addr + 8 is the character after the 8 letters of "<Address"; a longer element name moves
        // the search past it.
        if (addr + 8 < text.size() && NameEnd(text[addr + 8])) break;
        addr += 8;
    }
    size_t tagEnd = text.find('>', addr);
    size_t val = text.find("Value=\"", addr);
    // The Value attribute must come before the tag's closing '>' so that it belongs to this
    // Address.
    if (val == std::string::npos || val >= limit || (tagEnd != std::string::npos && val > tagEnd))
        return;
    size_t start = val + 7;
    size_t end = text.find('"', start);
    if (end == std::string::npos) return;
    std::string old = text.substr(start, end - start);
    if (old == address) return;
    text.replace(start, end - start, address);
    bool ok = WriteFileAtomic(path, text);
    Log("ClientConfig.xml: Address %s → %s (%s)", old.c_str(), address.c_str(),
        ok ? "ok" : "ошибка");
}

int StartRelay(int localPort, const std::string& host, int port) {
    std::string proxy = Cfg().socksProxy;
    std::string proxyHost;
    int proxyPort = 0;
    if (!ParseHostPort(proxy, proxyHost, proxyPort)) {
        Log("vpn: неверный socks_proxy=%s", proxy.c_str());
        return -1;
    }
    std::wstring program = RelayProgramPath();
    if (!PathExists(program)) {
        Log("vpn: нет %s — скопируйте рядом с лаунчером", Narrow(program).c_str());
        return -1;
    }
    std::vector<std::string> args = {std::to_string(localPort), proxyHost,
                                     std::to_string(proxyPort), host, std::to_string(port)};
    unsigned long err = 0;
    int handle = SpawnDetachedProgram(program, args, ExeDir(), err);
    if (handle < 0) {
        Log("vpn: не удалось запустить dkl_udp_socks err=%lu", err);
        return -1;
    }
    Log("vpn: dkl_udp_socks 127.0.0.1:%d → %s → %s:%d", localPort, proxy.c_str(), host.c_str(),
        port);
    return handle;
}

bool UdpRelay::Start(int localPort, const std::string& host, int port) {
    // Ending the previous relay first frees the local port for the new one.
    EndProcess(process_);
    process_ = StartRelay(localPort, host, port);
    if (process_ < 0) return false;
    RouteSleepMs(300);  // time to bind its port before the transfer talks to it
    return true;
}

void UdpRelay::Stop() {
    EndProcess(process_);
}

// With a proxy, a live relay to the same target is reused. Otherwise the old one is ended outside
// g_relayMu, so readers do not wait on termination; every process with the relay's name is then
// killed, and a new relay starts after a 150 ms pause.
void PrepareGameRoute(const std::wstring& copyDir, const GameServerCfg& server) {
    std::lock_guard prep(g_prepareMu);
    std::wstring path = JoinPath(copyDir, L"Game/ClientConfig.xml");
    if (Cfg().socksProxy.empty()) {
        // A relay started earlier keeps running: a later proxied launch of
        // the same server reuses it.
        SetClientGameAddress(path, server.gameHost);
        return;
    }
    SetClientGameAddress(path, "127.0.0.1");
    std::string target = TargetOf(server);
    int old = -1;
    {
        std::lock_guard lk(g_relayMu);
        if (Alive(g_gameRelay) && g_gameRelayTarget == target) return;
        old = g_gameRelay;
        g_gameRelay = -1;
        g_gameRelayTarget.clear();
    }
    EndProcess(old);
    // Leftovers of earlier runs and an update relay hold the port too.
    KillProcessesNamed(RelayProgramName());
    RouteSleepMs(150);
    // A failed start stores -1 and leaves the target empty, so the next preparation tries again.
    int handle = StartRelay(Cfg().udpListenPort, server.gameHost, server.gamePort);
    std::lock_guard lk(g_relayMu);
    g_gameRelay = handle;
    if (handle >= 0) g_gameRelayTarget = target;
}

// False when no proxy is used or no relay is alive; true only for a live relay whose target
// differs from this server.
bool GameRouteBusyFor(const GameServerCfg& server) {
    if (Cfg().socksProxy.empty()) return false;
    std::string target = TargetOf(server);
    std::lock_guard lk(g_relayMu);
    return Alive(g_gameRelay) && g_gameRelayTarget != target;
}

void ResetGameRouteForTest() {
    // Holding g_prepareMu keeps the reset from interleaving with a preparation.
    std::lock_guard prep(g_prepareMu);
    int old;
    {
        std::lock_guard lk(g_relayMu);
        old = g_gameRelay;
        g_gameRelay = -1;
        g_gameRelayTarget.clear();
    }
    EndProcess(old);
}

}  // namespace dkl
