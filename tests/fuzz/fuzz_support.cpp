#include "fuzz_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/files.h"

namespace dkl::fuzz {
namespace {

std::filesystem::path g_scratch;

void RemoveScratch() {
    std::error_code ec;
    if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ec);
}

}  // namespace

// Built once by a static initializer, so repeated calls return the same folder.
const std::wstring& ScratchDir() {
    static const std::wstring dir = [] {
        // A peer that closes early must not end the process.
        signal(SIGPIPE, SIG_IGN);
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/dkl-fuzz.XXXXXX";
        // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder.
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        g_scratch = tmpl;
        // Registered once, so the folder and everything in it go away at normal exit.
        std::atexit(RemoveScratch);
        return Widen(tmpl);
    }();
    return dir;
}

// Empties dir but keeps the folder itself; errors are ignored through ec.
void ClearDir(const std::wstring& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(Narrow(dir)), ec))
        std::filesystem::remove_all(e.path(), ec);
}

// Cuts at most maxParts - 1 times, so the last part keeps the rest. For example, Split("a|b|c",
// "|", 2) gives {"a", "b|c"}. With maxParts 0 or 1 the whole input is the only part; there is
// always at least one.
std::vector<std::string_view> Split(std::string_view data, std::string_view sep, size_t maxParts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < maxParts) {
        size_t at = data.find(sep);
        if (at == std::string_view::npos) break;
        parts.push_back(data.substr(0, at));
        data.remove_prefix(at + sep.size());
    }
    parts.push_back(data);
    return parts;
}

// Ends the process when DKL_FUZZ_SEEDS is set: code 0 after writing every seed, code 1 at the
// first one that fails.
void WriteSeedsIfAsked(const std::vector<std::pair<std::string, std::string>>& seeds) {
    const char* dir = std::getenv("DKL_FUZZ_SEEDS");
    if (!dir || !*dir) return;
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write seed %s\n", name.c_str());
            std::exit(1);
        }
    }
    std::exit(0);
}

// Binds port 0 so the kernel picks a free port, then reads it back with getsockname. Any failure
// aborts the process.
int ListenLoopback4(int& port) {
    signal(SIGPIPE, SIG_IGN);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        std::perror("listen");
        std::abort();
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Returns -1 on any failure, with the socket already closed.
int ConnectLoopback4(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives -1 on timeout or on a poll error.
int AcceptWithin(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Loops over partial sends; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// ms limits each wait for data, not the total time, and a quiet gap of ms ends the read.
std::string ReadToEnd(int fd, int ms) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void CloseFd(int fd) {
    if (fd >= 0) close(fd);
}

// The listener is made before the thread starts, since Loop uses it at once.
HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ListenLoopback4(port_);
    thread_ = std::thread([this] { Loop(); });
}

HttpServer::~HttpServer() {
    // Shutting the listener makes the blocked accept4 fail, so Loop returns. The descriptor is
    // closed only after the join.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    CloseFd(listener_);
}

void HttpServer::Loop() {
    for (;;) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // Interrupted or aborted accepts are retried; any other error ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::string in;
        char buf[4096];
        size_t headEnd = std::string::npos;
        size_t want = 0;
        bool ok = true;
        for (;;) {
            if (headEnd == std::string::npos) {
                headEnd = in.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    size_t cl = in.find("Content-Length:");
                    if (cl == std::string::npos) cl = in.find("content-length:");
                    if (cl != std::string::npos && cl < headEnd)
                        want = std::strtoul(in.c_str() + cl + 15, nullptr, 10);
                }
            }
            // Stops once the head and the whole body have arrived; extra bytes are ignored.
            if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
            pollfd p{c, POLLIN, 0};
            // Waits at most 30 seconds for each read; a stalled client is dropped without an
            // answer.
            if (poll(&p, 1, 30000) <= 0) {
                ok = false;
                break;
            }
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ok = false;
                break;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        if (ok) {
            std::string head = in.substr(0, headEnd + 4);
            std::string body = in.substr(headEnd + 4, want);
            WriteAll(c, handler_(head, body));
            // Half-closing marks the end of the answer. The client's remaining bytes are then
            // drained for up to a second before close.
            shutdown(c, SHUT_WR);
            ReadToEnd(c, 1000);
        }
        close(c);
    }
}

// For example, HttpAnswer(200, "{}") gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\nConnection:
// close\r\n\r\n{}".
std::string HttpAnswer(int status, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out.append(body);
    return out;
}

}  // namespace dkl::fuzz
