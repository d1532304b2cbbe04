/*
 * Test helpers for process, socket and proxy tests. Children run without a shell, with PATH
 * lookup, and are collected with waitpid. Loopback ports, descriptor counts and reads are bounded
 * by tick-based deadlines. TinyHttpServer answers every request with one fixed body. ScriptedSocks
 * accepts one connection per Serve call, plays its steps in order, and records what it read for
 * Finish.
 */
#include "support/socks_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "util/tick.h"

extern char** environ;

namespace dkl::test {
namespace {

// The pointers refer into argv's strings, so argv must outlive their use. The const_cast only fits
// the spawn signature.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// Standard output and error go to /dev/null. If the spawn fails, pid_ is -1 and the destructor
// does nothing.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto args = Argv(argv);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

// Kills and then reaps, so no zombie remains after the object.
ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
}

int RunProgram(const std::vector<std::string>& argv, std::string* stdoutText) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    auto args = Argv(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            // Interrupted reads are retried; end of file or an error ends the loop.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fds[0]);
    if (rc != 0) return -1;
    int st = 0;
    // waitpid is retried on EINTR so the exit status is not lost.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (stdoutText) *stdoutText = out;
    // Returns -1 for a pipe or spawn failure or an exit by signal; otherwise the exit code.
    // stdoutText is filled only when the program ran.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Listens on port 0 so the system picks a free port, then closes the socket and returns the port
// number.
int FreeLoopbackPort() {
    int port = 0;
    NativeSocket s = ListenLoopback(0, port);
    CloseSock(s);
    return port;
}

// Each attempt may take up to 1000 before failing, with 20 ms between attempts until ms has
// passed.
bool WaitPortOpen(int port, int ms) {
    const uint32_t start = TickCount();
    while (TicksSince(start) < static_cast<uint32_t>(ms)) {
        NativeSocket s = ConnectTcp4("127.0.0.1", port, 1000);
        if (s != kNoSocket) {
            CloseSock(s);
            return true;
        }
        SleepMs(20);
    }
    return false;
}

size_t OpenFdCount() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and "..", as with any name that starts with a dot.
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // opendir holds a descriptor of its own, which the listing counts, hence the minus one.
    return n - 1;  // the directory stream itself
}

// Checks at least once, so ms 0 still reports the current count.
bool WaitFdCountAtMost(size_t want, int ms) {
    const uint32_t start = TickCount();
    for (;;) {
        if (OpenFdCount() <= want) return true;
        if (TicksSince(start) >= static_cast<uint32_t>(ms)) return false;
        SleepMs(20);
    }
}

NativeSocket ConnectLoopback(int port) {
    return ConnectTcp4("127.0.0.1", port, 5000);
}

// The deadline is measured from the start. A wait error returns with closed false. A receive of 0
// or less means the peer closed or failed, and sets closed.
std::string ReadUntilClose(NativeSocket s, int ms, bool* closed) {
    std::string out;
    if (closed) *closed = false;
    const uint32_t start = TickCount();
    char buf[4096];
    for (;;) {
        uint32_t passed = TicksSince(start);
        if (passed >= static_cast<uint32_t>(ms)) return out;
        int r = WaitReadable(s, static_cast<int>(ms - passed));
        if (r < 0) return out;
        if (r == 0) continue;
        long n = RecvSome(s, buf, sizeof buf);
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Never reads past n bytes, so what follows stays in the socket. Returns fewer bytes on deadline,
// error or close.
std::string ReadExactly(NativeSocket s, size_t n, int ms) {
    std::string out;
    const uint32_t start = TickCount();
    char buf[4096];
    while (out.size() < n) {
        uint32_t passed = TicksSince(start);
        if (passed >= static_cast<uint32_t>(ms)) break;
        int r = WaitReadable(s, static_cast<int>(ms - passed));
        if (r < 0) break;
        if (r == 0) continue;
        long got = RecvSome(s, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// The listener is bound before the thread starts, so the port is known as soon as the constructor
// returns.
TinyHttpServer::TinyHttpServer(std::string body) : body_(std::move(body)) {
    listener_ = ListenLoopback(0, port_);
    thread_ = std::thread([this] { Loop(); });
}

TinyHttpServer::~TinyHttpServer() {
    stop_ = true;
    thread_.join();
    CloseSock(listener_);
}

void TinyHttpServer::Loop() {
    std::vector<std::thread> conns;
    while (!stop_) {
        // AcceptWait is given the stop flag and no timeout; a failed accept just loops to check
        // stop_ again.
        NativeSocket c = AcceptWait(listener_, -1, &stop_);
        if (c == kNoSocket) continue;
        // Each connection gets its own thread; all are joined when the loop ends.
        conns.emplace_back([this, c] {
            std::string head;
            if (ReadHttpHead(c, head, 10000)) {
                ++requests_;
                // Any request head that parses gets the same 200 with the body and Connection:
                // close. Then the server waits up to 10 s for the client to close.
                SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                               "\r\nConnection: close\r\n\r\n" + body_);
                ReadUntilClose(c, 10000);
            }
            CloseSock(c);
        });
    }
    for (auto& t : conns) t.join();
}

// Only listens. Nothing is accepted until Serve starts a script.
ScriptedSocks::ScriptedSocks() {
    listener_ = ListenLoopback(0, port_);
}

ScriptedSocks::~ScriptedSocks() {
    if (thread_.joinable()) thread_.join();
    CloseSock(listener_);
}

// Joins any earlier script and clears received_ before starting a new one, so each Serve handles
// one fresh connection.
void ScriptedSocks::Serve(std::vector<SocksStep> steps) {
    if (thread_.joinable()) thread_.join();
    received_.clear();
    thread_ = std::thread([this, steps = std::move(steps)] {
        // Waits up to 20 s for the client; without one, the script is not run.
        NativeSocket c = AcceptWait(listener_, 20000, nullptr);
        if (c == kNoSocket) return;
        for (const auto& st : steps) {
            bool ok = true;
            switch (st.kind) {
                case SocksStep::kRead: {
                    std::string got = ReadExactly(c, st.n, 20000);
                    received_ += got;
                    ok = got.size() == st.n;
                    break;
                }
                // Reads five bytes, then head[4] + 2 more: a one-byte length, that many bytes, and
                // two more. With head[4] = 9 it reads 11 more.
                case SocksStep::kReadRequest: {
                    std::string head = ReadExactly(c, 5, 20000);
                    received_ += head;
                    ok = head.size() == 5;
                    if (ok) {
                        size_t rest = static_cast<unsigned char>(head[4]) + size_t{2};
                        std::string tail = ReadExactly(c, rest, 20000);
                        received_ += tail;
                        ok = tail.size() == rest;
                    }
                    break;
                }
                case SocksStep::kSend:
                    ok = SendAll(c, st.bytes);
                    break;
                // Echoes until 20 s pass with no data, the peer closes, or a send fails. ok stays
                // true, so later steps still run.
                case SocksStep::kEcho: {
                    char buf[4096];
                    for (;;) {
                        if (WaitReadable(c, 20000) <= 0) break;
                        long n = RecvSome(c, buf, sizeof buf);
                        if (n <= 0 || !SendAll(c, std::string_view(buf, static_cast<size_t>(n))))
                            break;
                    }
                    break;
                }
                case SocksStep::kWaitClose:
                    ReadUntilClose(c, 20000);
                    break;
                case SocksStep::kRun:
                    st.fn();
                    break;
            }
            // A short read or failed send ends the script; the connection is then closed.
            if (!ok) break;
        }
        CloseSock(c);
    });
}

// received_ is written only by the script thread, so it is read after the join.
std::string ScriptedSocks::Finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
}

SocksStep ReadN(size_t n) {
    return {SocksStep::kRead, n, {}, {}};
}
SocksStep ReadRequest() {
    return {SocksStep::kReadRequest, 0, {}, {}};
}
SocksStep Send(std::string bytes) {
    return {SocksStep::kSend, 0, std::move(bytes), {}};
}
SocksStep Echo() {
    return {SocksStep::kEcho, 0, {}, {}};
}
SocksStep WaitClose() {
    return {SocksStep::kWaitClose, 0, {}, {}};
}
SocksStep Run(std::function<void()> fn) {
    return {SocksStep::kRun, 0, {}, std::move(fn)};
}

// Each value becomes one byte, so {5, 1, 0} gives three bytes.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

}  // namespace dkl::test
