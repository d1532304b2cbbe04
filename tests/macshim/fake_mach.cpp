/*
 * Implements FakeSystem. Its dkx87_sys callbacks hand back the loader facts the test set, count
 * calls, and log errors and cache flushes. Ports are modelled as a map of message queues guarded
 * by mu_. Send queues onto the port named by the header's destination word, and Receive waits on
 * cv_ for a message stamped within a virtual deadline. The sidecar thread waits for a request on
 * the service port while the shim is receiving, then acts by its mode.
 */
#include "fake_mach.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

namespace dkx87test {
namespace {

FakeSystem* Self(void* ctx) {
    return static_cast<FakeSystem*>(ctx);
}

// Reads a little-endian 32-bit word: at 8 the header's destination port, at 12 its reply port.
// Callers must ensure at + 4 <= size.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// What the kernel queues when a send-once right dies unused: a bare header
// with the notification id.
std::vector<uint8_t> SendOnceNotification(uint32_t port) {
    std::vector<uint8_t> m(24, 0);
    // Header words in order: bits 0x12, size 24, the dead port as destination, zero local and
    // voucher ports, then the id. The loop below stores each one little-endian.
    const uint32_t words[6] = {0x12, 24, port, 0, 0, DKX87_SEND_ONCE_NOTIFICATION_ID};
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 4; ++j) m[i * 4 + j] = uint8_t(words[i] >> (8 * j));
    return m;
}

// A file that can't be opened reads as empty text, so a gate file not yet written simply counts as
// not ready.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The shim never waits this long in real time against the fake; when it does,
// the test fails instead of hanging.
constexpr auto kRealBound = std::chrono::seconds(60);

}  // namespace

FakeSystem::FakeSystem() {
    // The entries must follow dkx87_sys's field order; this becomes ctx for every callback, which
    // gets it back through Self.
    sys_ = dkx87_sys{this,      &Args,       &ProcTranslated, &OwnImage, &NowSeconds,
                     &TaskSelf, &ThreadSelf, &BootstrapPort,  &LookUp,   &Allocate,
                     &Send,     &Receive,    &Invalidate,     &Err};
}

FakeSystem::~FakeSystem() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // stop_ is set under mu_ so the sidecar's wait predicate sees it; the notify after
        // unlocking wakes it to return before the join.
        stop_ = true;
    }
    cv_.notify_all();
    if (sidecar_.joinable()) sidecar_.join();
}

void FakeSystem::StartSidecar(const std::string& service, Sidecar mode,
                              std::vector<uint8_t> reply) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        service_ = service;
        mode_ = mode;
        reply_ = std::move(reply);
    }
    // The thread starts only after service_, mode_ and reply_ are set under the lock.
    sidecar_ = std::thread([this] { SidecarMain(); });
}

void FakeSystem::SidecarMain() {
    std::unique_lock<std::mutex> lk(mu_);
    // Requiring receiving_ makes Silent and Late move the clock only after Receive has fixed its
    // deadline; moved earlier, the deadline would shift with it and the late reply would arrive in
    // time.
    cv_.wait(lk, [&] { return stop_ || (receiving_ && !queues_[kServicePort].empty()); });
    if (stop_) return;
    request_ = queues_[kServicePort].front().bytes;
    queues_[kServicePort].pop_front();
    // Byte 12 of the request holds the reply port the shim allocated.
    uint32_t reply_to = Get32(request_, 12);
    auto deliver = [&](std::vector<uint8_t> bytes) {
        auto q = queues_.find(reply_to);
        // A reply to a port with no queue is dropped.
        if (q != queues_.end()) q->second.push_back({std::move(bytes), vclock_ms_});
    };
    switch (mode_) {
        case Sidecar::Reply:
            deliver(reply_);
            break;
        case Sidecar::Gone:
            deliver(SendOnceNotification(reply_to));
            break;
        case Sidecar::Silent:
            // Jumping one ms past the timeout makes Receive's predicate true with an empty queue:
            // with a 30000 ms timeout from vclock 0, the deadline is 30000, the clock becomes
            // 30001, and Receive reports kRcvTimedOut at once.
            vclock_ms_ += DKX87_REPLY_TIMEOUT_MS + 1;
            break;
        case Sidecar::Late:
            // The reply is stamped deadline + 1, so Receive rejects it as timed out and it stays
            // queued for Undelivered to count.
            vclock_ms_ += DKX87_REPLY_TIMEOUT_MS + 1;
            deliver(reply_);
            break;
    }
    cv_.notify_all();
}

std::vector<uint8_t> FakeSystem::Request() {
    std::lock_guard<std::mutex> lk(mu_);
    return request_;
}

size_t FakeSystem::Undelivered(uint32_t port) {
    std::lock_guard<std::mutex> lk(mu_);
    auto q = queues_.find(port);
    return q == queues_.end() ? 0 : q->second.size();
}

// argv_ points into the strings of args, so args must not change while the shim uses the returned
// argv; the trailing null ends it like a real argv.
void FakeSystem::Args(void* ctx, int* argc, char*** argv) {
    FakeSystem* f = Self(ctx);
    f->argv_.clear();
    for (auto& a : f->args) f->argv_.push_back(a.data());
    f->argv_.push_back(nullptr);
    *argc = int(f->args.size());
    *argv = f->argv_.data();
}

int FakeSystem::ProcTranslated(void* ctx, int* value) {
    FakeSystem* f = Self(ctx);
    ++f->translated_queries;
    // A nonzero translated_rc fails the query and leaves *value unset.
    if (f->translated_rc != 0) return f->translated_rc;
    *value = f->translated;
    return 0;
}

const char* FakeSystem::OwnImage(void* ctx) {
    FakeSystem* f = Self(ctx);
    return f->own_image ? f->own_image->c_str() : nullptr;
}

int64_t FakeSystem::NowSeconds(void* ctx) {
    FakeSystem* f = Self(ctx);
    // The clock moves only when no gate is set or the gate file holds "ready\n", so a probe's
    // timeout starts once the child has answered. With step 2 from 1000, readings go 1002, 1004
    // and so on.
    if (f->clock_gate.empty() || ReadAll(f->clock_gate).find("ready\n") != std::string::npos)
        f->clock_ += f->clock_step;
    return f->clock_;
}

uint32_t FakeSystem::TaskSelf(void* ctx) {
    ++Self(ctx)->mach_calls;
    return kTaskPort;
}

uint32_t FakeSystem::ThreadSelf(void* ctx) {
    ++Self(ctx)->mach_calls;
    return kThreadPort;
}

int FakeSystem::BootstrapPort(void* ctx, uint32_t* port) {
    FakeSystem* f = Self(ctx);
    ++f->mach_calls;
    if (f->bootstrap_port_kr != 0) return f->bootstrap_port_kr;
    *port = kBootstrapPort;
    return 0;
}

int FakeSystem::LookUp(void* ctx, uint32_t bootstrap, const char* name, uint32_t* port) {
    FakeSystem* f = Self(ctx);
    ++f->mach_calls;
    std::lock_guard<std::mutex> lk(f->mu_);
    // Only the port BootstrapPort handed out and the exact registered name resolve; with no
    // service registered nothing matches.
    if (bootstrap != kBootstrapPort || f->service_.empty() || f->service_ != name)
        return kUnknownService;
    // operator[] creates the service port's queue so sends to it are accepted.
    f->queues_[kServicePort];
    *port = kServicePort;
    return 0;
}

int FakeSystem::Allocate(void* ctx, uint32_t* port) {
    FakeSystem* f = Self(ctx);
    ++f->mach_calls;
    if (f->allocate_kr != 0) return f->allocate_kr;
    std::lock_guard<std::mutex> lk(f->mu_);
    *port = f->next_port_++;
    f->queues_[*port];
    return 0;
}

int FakeSystem::Send(void* ctx, const uint8_t* msg, uint32_t size) {
    FakeSystem* f = Self(ctx);
    ++f->mach_calls;
    // Injected failures return before anything is queued.
    if (f->send_kr != 0) return f->send_kr;
    std::vector<uint8_t> bytes(msg, msg + size);
    std::lock_guard<std::mutex> lk(f->mu_);
    // A message shorter than a header routes to port 0, which never gets a queue, so it fails with
    // kSendInvalidDest.
    auto q = f->queues_.find(size >= 12 ? Get32(bytes, 8) : 0);
    if (q == f->queues_.end()) return kSendInvalidDest;
    q->second.push_back({std::move(bytes), f->vclock_ms_});
    f->cv_.notify_all();
    return 0;
}

int FakeSystem::Receive(void* ctx, uint32_t port, uint8_t* buf, uint32_t size, uint32_t timeout) {
    FakeSystem* f = Self(ctx);
    ++f->mach_calls;
    // Recorded before any check, so tests see the requested timeout even when the receive fails.
    f->receive_timeout_ms = timeout;
    std::unique_lock<std::mutex> lk(f->mu_);
    auto q = f->queues_.find(port);
    if (q == f->queues_.end()) return kRcvInvalidName;
    // Tells the sidecar the shim is now blocked; it is cleared after the wait whatever the
    // outcome.
    f->receiving_ = true;
    f->cv_.notify_all();
    // The deadline is in virtual ms and fixed at entry. Only the sidecar moves vclock_ms_, so the
    // real 60 s bound matters only when nothing ever happens.
    const uint64_t deadline = f->vclock_ms_ + timeout;
    auto& queue = q->second;
    bool done = f->cv_.wait_for(lk, kRealBound, [&] {
        return (!queue.empty() && queue.front().stamp <= deadline) || f->vclock_ms_ > deadline;
    });
    f->receiving_ = false;
    if (!done) return kFakeHung;
    // An empty queue and a message stamped past the deadline both count as a timeout; the late
    // message stays queued.
    if (queue.empty() || queue.front().stamp > deadline) return kRcvTimedOut;
    std::vector<uint8_t> m = std::move(queue.front().bytes);
    queue.pop_front();
    // An oversized message is removed from the queue and dropped, and buf stays untouched.
    if (m.size() > size) return kRcvTooLarge;
    std::memcpy(buf, m.data(), m.size());
    return 0;
}

void FakeSystem::Invalidate(void* ctx, uint64_t start, uint64_t length) {
    Self(ctx)->flushes.emplace_back(start, length);
}

void FakeSystem::Err(void* ctx, const char* text) {
    Self(ctx)->err += text;
}

}  // namespace dkx87test
