// The game login proxy as a local program reaches it: bytes sent to its
// loopback port, served by the proxy's own thread, answered by an upstream
// auth service on loopback.
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "account/login_proxy.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "net/http.h"
#include "util/files.h"

using namespace dkl;

namespace {

fuzz::HttpServer* g_upstream = nullptr;

// What reaches the auth service must be one plain request line.
std::string Upstream(const std::string& head, const std::string&) {
    size_t eol = head.find("\r\n");
    std::string_view line(head.data(), eol);
    int spaces = 0;
    for (unsigned char c : line) {
        if (c == ' ') ++spaces;
        else if (c < 0x20 || c == 0x7F) std::abort();
    }
    if (spaces != 2) std::abort();
    return fuzz::HttpAnswer(200, "ok=1&rsid=abc");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetAppDataDirForTest(fuzz::ScratchDir());
    g_upstream = new fuzz::HttpServer(Upstream);
    ResetConfigForTest();
    Cfg().authBase = g_upstream->Base();
    HttpAllowPlainHttp(true);
    if (!AuthProxyStart(0)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    AuthProxyClearForTest();
    AuthProxyArm("player@example.test", "T-1");
    int fd = fuzz::ConnectLoopback4(AuthProxyPort());
    if (fd < 0) std::abort();
    fuzz::WriteAll(fd, in);
    shutdown(fd, SHUT_WR);
    std::string reply = fuzz::ReadToEnd(fd, 60000);
    fuzz::CloseFd(fd);
    if (!reply.empty() && reply.rfind("HTTP/1.0 ", 0) != 0) std::abort();
    return 0;
}
