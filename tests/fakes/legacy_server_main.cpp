// The fake legacy file server as a program (demo, benchmark, kill tests):
//   dkl_fake_legacy_server <folder> <port> [mode] [chunk bytes]
// Prints "READY <port>" once it listens on 127.0.0.1; runs until killed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/legacy_server.h"
#include "util/files.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <folder> <port> [mode] [chunk bytes]\n", argv[0]);
        return 2;
    }
    dkl::test::LegacyServerOptions o;
    o.folder = dkl::Widen(argv[1]);
    o.port = static_cast<uint16_t>(std::atoi(argv[2]));
    if (argc > 3) o.mode = argv[3];
    if (argc > 4) o.chunk = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> port{0};
    std::thread announce([&port] {
        while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::printf("READY %u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
    });
    int rc = dkl::test::LegacyServer::Run(o, stop, &port);
    if (rc != 0) {
        std::fprintf(stderr, "cannot bind 127.0.0.1:%s\n", argv[2]);
        std::_Exit(rc);
    }
    announce.join();
    return rc;
}
