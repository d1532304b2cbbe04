// Login proxy under a local connection flood: refused requests per second
// while up to 30,000 loopback connections come one after another (each ends
// in TIME_WAIT, so the kernel's TCP table grows), once with the owner check
// reading the whole TCP tables and once asking the kernel for the one
// socket over sock_diag netlink. Loopback only; each round stops after its
// connections or its time bound.
//
// Usage: proxy_flood_bench [connections per round] [seconds per round]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "account/login_proxy.h"
#include "bench_util.h"
#include "net/loopback.h"

namespace dkl {
namespace {

using bench::Now;

size_t TableLines(const char* path) {
    std::ifstream f(path);
    size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n > 0 ? n - 1 : 0;
}

// One refused request: a web page's (it carries an Origin).
bool OneRefusal(int port) {
    NativeSocket s = ConnectTcp4("127.0.0.1", port, 5000);
    if (s == kNoSocket) return false;
    SetSockTimeouts(s, 10000, 10000);
    const std::string req = "GET /uid.php?mode=login HTTP/1.0\r\nHost: 127.0.0.1:" +
                            std::to_string(port) + "\r\nOrigin: https://evil.example\r\n\r\n";
    bool ok = SendAll(s, req);
    std::string got;
    char buf[512];
    long n;
    while (ok && (n = RecvSome(s, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    ::close(s);
    return got.rfind("HTTP/1.0 403", 0) == 0;
}

struct Round {
    long done = 0;
    double seconds = 0;
};

Round Flood(int port, long connections, double bound, int clients) {
    std::atomic<long> next{0}, refused{0};
    const double start = Now();
    std::vector<std::thread> th;
    for (int i = 0; i < clients; ++i)
        th.emplace_back([&] {
            while (next.fetch_add(1) < connections && Now() - start < bound)
                if (OneRefusal(port)) ++refused;
        });
    for (auto& t : th) t.join();
    return {refused.load(), Now() - start};
}

}  // namespace
}  // namespace dkl

int main(int argc, char** argv) {
    using namespace dkl;
    const long connections = argc > 1 ? std::atol(argv[1]) : 30000;
    const double bound = argc > 2 ? std::atof(argv[2]) : 60;
    int port = 0;
    NativeSocket probe = ListenLoopback(0, port);
    if (probe == kNoSocket) return 1;
    CloseSock(probe);
    if (!AuthProxyStart(port)) {
        std::fprintf(stderr, "proxy did not start on %d\n", port);
        return 1;
    }
    std::printf("load %s; %ld connections per round, at most %.0f s, 2 clients\n",
                bench::LoadAvg().c_str(), connections, bound);
    for (bool procOnly : {true, false}) {
        OwnerLookupProcOnlyForTest(procOnly);
        const size_t before = TableLines("/proc/net/tcp") + TableLines("/proc/net/tcp6");
        const Round r = Flood(port, connections, bound, 2);
        const size_t after = TableLines("/proc/net/tcp") + TableLines("/proc/net/tcp6");
        std::printf("%-30s refused %6ld in %6.1f s = %7.0f /s  (TCP table %zu -> %zu lines)\n",
                    procOnly ? "whole /proc/net/tcp{,6} read:" : "sock_diag netlink:", r.done,
                    r.seconds, r.done / r.seconds, before, after);
        std::fflush(stdout);
    }
    return 0;
}
