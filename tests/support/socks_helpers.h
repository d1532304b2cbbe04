// Test helpers for the loopback and SOCKS5 bridge tests: child processes,
// loopback clients, a tiny HTTP target and a scripted SOCKS5 server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback.h"

namespace dkl::test {

// A program started with an argument vector (never a shell); killed and
// reaped when the object goes away.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// Runs a program to its end; its exit code (-1 when it could not run or was
// killed). stdoutText, when given, gets what it printed.
int RunProgram(const std::vector<std::string>& argv, std::string* stdoutText = nullptr);

// A loopback port that was free a moment ago.
int FreeLoopbackPort();
// True once 127.0.0.1:port accepts connections (gives up after ms).
bool WaitPortOpen(int port, int ms);
// Open file descriptors of this process.
size_t OpenFdCount();
// Waits until at most `want` descriptors are open; true when reached.
bool WaitFdCountAtMost(size_t want, int ms);

NativeSocket ConnectLoopback(int port);
// Reads until the peer closes or ms pass; closed tells which happened.
std::string ReadUntilClose(NativeSocket s, int ms, bool* closed = nullptr);
// Reads exactly n bytes (fewer when the peer closes or ms pass).
std::string ReadExactly(NativeSocket s, size_t n, int ms);

// Answers every request on 127.0.0.1 with 200 and a fixed body, each
// connection on its own thread, until destroyed.
class TinyHttpServer {
  public:
    explicit TinyHttpServer(std::string body);
    ~TinyHttpServer();
    int port() const { return port_; }
    int requests() const { return requests_.load(); }

  private:
    void Loop();
    std::string body_;
    NativeSocket listener_ = kNoSocket;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// One step of a scripted SOCKS5 server connection.
struct SocksStep {
    enum Kind {
        kRead,         // read exactly n bytes
        kReadRequest,  // read a CONNECT request with a name (address type 3)
        kSend,         // send bytes
        kEcho,         // send back whatever arrives until the peer closes
        kWaitClose,    // say nothing until the peer closes
        kRun,          // call fn (move a fake clock, say)
    } kind;
    size_t n = 0;
    std::string bytes;
    std::function<void()> fn;
};

// Listens on 127.0.0.1 and serves one connection per Serve() call with the
// given steps, then closes it.
class ScriptedSocks {
  public:
    ScriptedSocks();
    ~ScriptedSocks();
    int port() const { return port_; }
    void Serve(std::vector<SocksStep> steps);
    // Waits for the served connection to end; everything it read.
    std::string Finish();

  private:
    NativeSocket listener_ = kNoSocket;
    int port_ = 0;
    std::thread thread_;
    std::string received_;
};

// Script pieces.
SocksStep ReadN(size_t n);
SocksStep ReadRequest();
SocksStep Send(std::string bytes);
SocksStep Echo();
SocksStep WaitClose();
SocksStep Run(std::function<void()> fn);
// Bytes from a list of values 0..255.
std::string Bytes(std::initializer_list<int> values);

}  // namespace dkl::test
