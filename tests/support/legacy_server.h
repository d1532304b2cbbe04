// A legacy file server on loopback for tests, the benchmark and the demo:
// answers the directory-delta request by pushing every file of its folder
// that the client lacks or has with another hash.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace dkl::test {

struct LegacyServerOptions {
    std::wstring folder;
    // Misbehaviours: "" serves honestly; "outside" pushes paths that leave
    // the copy; "larger" announces fewer bytes than it sends; "silent"
    // accepts and never answers the request; "full" takes no connection.
    std::string mode;
    uint16_t port = 0;  // 0: the system chooses
    // 0: every file whole. Otherwise files are read in chunks of this size
    // as the reference's incremental read sends them: files above it, and
    // the last file of the set, as reference pushes, one chunk per
    // acknowledgement; the other files whole.
    uint32_t chunk = 0;
};

class LegacyServer {
  public:
    explicit LegacyServer(LegacyServerOptions options) : options_(std::move(options)) {}
    ~LegacyServer() { Stop(); }
    // Binds 127.0.0.1 and serves on a thread; false when the port is taken.
    bool Start();
    uint16_t Port() const { return port_; }
    void Stop();
    // Serves on the calling thread until stop is set.
    static int Run(const LegacyServerOptions& options, std::atomic<bool>& stop,
                   std::atomic<uint16_t>* port);
    // Requests answered so far.
    int Requests() const { return requests_; }
    // Chunk acknowledgements received so far.
    int Acks() const { return acks_; }

  private:
    LegacyServerOptions options_;
    std::atomic<bool> stop_{false};
    std::atomic<uint16_t> port_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> acks_{0};
    std::thread thread_;
    static std::atomic<int>* s_requests;
    static std::atomic<int>* s_acks;
};

}  // namespace dkl::test
