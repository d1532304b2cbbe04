// SOCKS5 answers as the bridge reads them: a tunnel request goes to the
// bridge, which opens it through a SOCKS server on loopback that answers
// the greeting with the input (its first byte picks the tunnel request the
// program sends, the rest is the server's answer). Proxy settings text is
// parsed too.
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/socks_bridge.h"
#include "util/files.h"

using namespace dkl;

namespace {

int g_socksListener = -1;
int g_bridgePort = 0;

const char* const kRequests[] = {
    "CONNECT update.example.test:443 HTTP/1.1\r\nHost: update.example.test:443\r\n\r\n",
    "CONNECT 192.0.2.7:60010 HTTP/1.1\r\n\r\n",
    "GET / HTTP/1.1\r\n\r\n",
    "CONNECT update.example.test:70000 HTTP/1.1\r\n\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int port = 0;
    g_socksListener = fuzz::ListenLoopback4(port);
    // Short set-up limits: an answer cut short must not hold a run.
    SetSocksBridgeTimeoutsForTest(3000, 3000, 3000);
    g_bridgePort = SocksBridgeEnsure("127.0.0.1", port);
    if (g_bridgePort <= 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    {
        std::string host;
        int port = 0;
        if (ParseHostPort(std::string(answer), host, port) &&
            (host.empty() || port < 1 || port > 65535))
            std::abort();
    }
    int client = fuzz::ConnectLoopback4(g_bridgePort);
    if (client < 0) std::abort();
    fuzz::WriteAll(client, kRequests[data[0] % 4]);

    // Serve the bridge's SOCKS connection, if it opens one, while reading
    // its answer to the program; a completed tunnel is closed at once.
    int proxy = -1;
    bool listening = true, clientOpen = true, proxyOpen = false;
    std::string fromBridge;
    while (clientOpen || proxyOpen) {
        const short in = POLLIN;
        pollfd p[3] = {{client, clientOpen ? in : short{0}, 0},
                       {proxy, proxyOpen ? in : short{0}, 0},
                       {g_socksListener, listening ? in : short{0}, 0}};
        int r = poll(p, 3, 20000);
        if (r <= 0) std::abort();  // the bridge hung past its own limits
        if (p[2].revents & POLLIN) {
            proxy = fuzz::AcceptWithin(g_socksListener, 0);
            listening = false;
            if (proxy >= 0) {
                proxyOpen = true;
                fuzz::WriteAll(proxy, answer);
                shutdown(proxy, SHUT_WR);
            }
        }
        if (proxyOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[512];
            if (recv(proxy, buf, sizeof buf, 0) <= 0) proxyOpen = false;
        }
        if (clientOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[512];
            long n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                clientOpen = false;
            } else {
                fromBridge.append(buf, static_cast<size_t>(n));
                if (fromBridge.find("\r\n\r\n") != std::string::npos) shutdown(client, SHUT_WR);
            }
        }
    }
    fuzz::CloseFd(proxy);
    fuzz::CloseFd(client);
    if (fromBridge.rfind("HTTP/1.1 ", 0) != 0) std::abort();
    return 0;
}
