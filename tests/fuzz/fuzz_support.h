// Helpers shared by the fuzz targets: a scratch folder, the splitting of one
// input into parts, and small loopback servers that answer with fuzzed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dkl::fuzz {

// A private folder of this process under $TMPDIR (or /tmp), made on first
// use and removed at exit.
const std::wstring& ScratchDir();

// Empties a folder without removing it.
void ClearDir(const std::wstring& dir);

// Splits data at every sep, at most maxParts parts (the last one keeps the
// rest, separators included).
std::vector<std::string_view> Split(std::string_view data, std::string_view sep, size_t maxParts);

// Writes seeds (name -> bytes) into the folder named by DKL_FUZZ_SEEDS and
// exits, when that variable is set: targets whose seeds are best made by
// the launcher's own encoders call it from LLVMFuzzerInitialize.
void WriteSeedsIfAsked(const std::vector<std::pair<std::string, std::string>>& seeds);

// Plain POSIX socket helpers (loopback only).
int ListenLoopback4(int& port);
int ConnectLoopback4(int port);
int AcceptWithin(int listener, int ms);  // -1 on time-out or error
bool WriteAll(int fd, std::string_view bytes);
// Reads until the peer closes or ms pass without data.
std::string ReadToEnd(int fd, int ms);
void CloseFd(int fd);

// HTTP server on 127.0.0.1: each connection's request (head and a body of
// Content-Length bytes) goes to the handler, whose return value is sent as
// the whole raw answer before the connection is closed.
class HttpServer {
  public:
    using Handler = std::function<std::string(const std::string& head, const std::string& body)>;
    explicit HttpServer(Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    int Port() const { return port_; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    void Loop();
    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// "HTTP/1.1 <status> X\r\nContent-Length: n\r\nConnection: close\r\n\r\n" + body.
std::string HttpAnswer(int status, std::string_view body);

}  // namespace dkl::fuzz
