// The Linux stand-in for the macOS layer of dkx87: loader facts the test sets,
// and a fake kernel whose ports carry the handshake to an in-process sidecar
// thread. Time inside the kernel is virtual: the sidecar moves it, so a late or
// missing answer needs no real waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dkx87.h"

namespace dkx87test {

// Return codes as the macOS kernel and bootstrap server give them.
constexpr int kSendInvalidDest = 0x10000003;
constexpr int kRcvInvalidName = 0x10004002;
constexpr int kRcvTimedOut = 0x10004003;
constexpr int kRcvTooLarge = 0x10004004;
constexpr int kUnknownService = 1102;
constexpr int kFakeHung = 0x7e57;  // the shim waited past the test's own bound

constexpr uint32_t kTaskPort = 0x103;
constexpr uint32_t kThreadPort = 0x1603;
constexpr uint32_t kBootstrapPort = 0x807;
constexpr uint32_t kServicePort = 0xa03;
constexpr uint32_t kFirstReplyPort = 0x1b03;

enum class Sidecar {
    Reply,   // answers with the given bytes
    Gone,    // drops the reply right: the kernel sends the send-once notification
    Silent,  // keeps the right and never answers
    Late,    // answers once the receive has timed out
};

class FakeSystem {
  public:
    FakeSystem();
    ~FakeSystem();
    FakeSystem(const FakeSystem&) = delete;
    FakeSystem& operator=(const FakeSystem&) = delete;

    const dkx87_sys* sys() const { return &sys_; }

    // Registers the service and starts the sidecar thread, which answers the
    // first request once the shim waits for the reply.
    void StartSidecar(const std::string& service, Sidecar mode, std::vector<uint8_t> reply = {});

    // Loader facts.
    std::vector<std::string> args{"wine64-preloader", "C:\\Games\\Draskel\\Game\\Client.exe"};
    int translated_rc = 0;
    int translated = 1;
    std::optional<std::string> own_image;
    int64_t clock_step = 0;  // seconds the clock moves at each reading...
    std::string clock_gate;  // ...once this file holds the fake sidecar's "ready"

    // Faults of single calls.
    int bootstrap_port_kr = 0;
    int allocate_kr = 0;
    int send_kr = 0;

    // What the shim did.
    std::string err;
    int translated_queries = 0;
    int mach_calls = 0;
    uint32_t receive_timeout_ms = 0;
    std::vector<std::pair<uint64_t, uint64_t>> flushes;
    std::vector<uint8_t> Request();     // as the sidecar received it
    size_t Undelivered(uint32_t port);  // messages still queued on a port

  private:
    struct Msg {
        std::vector<uint8_t> bytes;
        uint64_t stamp;  // virtual milliseconds at arrival
    };
    void SidecarMain();

    static void Args(void* ctx, int* argc, char*** argv);
    static int ProcTranslated(void* ctx, int* value);
    static const char* OwnImage(void* ctx);
    static int64_t NowSeconds(void* ctx);
    static uint32_t TaskSelf(void* ctx);
    static uint32_t ThreadSelf(void* ctx);
    static int BootstrapPort(void* ctx, uint32_t* port);
    static int LookUp(void* ctx, uint32_t bootstrap, const char* name, uint32_t* port);
    static int Allocate(void* ctx, uint32_t* port);
    static int Send(void* ctx, const uint8_t* msg, uint32_t size);
    static int Receive(void* ctx, uint32_t port, uint8_t* buf, uint32_t size, uint32_t timeout);
    static void Invalidate(void* ctx, uint64_t start, uint64_t length);
    static void Err(void* ctx, const char* text);

    dkx87_sys sys_;
    std::vector<char*> argv_;
    int64_t clock_ = 1000;

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint32_t, std::deque<Msg>> queues_;  // every live receive right
    uint32_t next_port_ = kFirstReplyPort;
    uint64_t vclock_ms_ = 0;
    bool receiving_ = false;
    bool stop_ = false;
    std::string service_;
    Sidecar mode_ = Sidecar::Reply;
    std::vector<uint8_t> reply_;
    std::vector<uint8_t> request_;
    std::thread sidecar_;
};

}  // namespace dkx87test
