// The Windows tests cannot start Linux programs: ctest starts two
// fake_services.py for the run (tests/fakes/fake_fixture.py) and imports the
// first one's CA into the prefix's CurrentUser\ROOT store. This side reads the ready
// file, and drives the control endpoints over plain WinHTTP on the fake's
// plain-HTTP port, apart from the client under test.
#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <stdexcept>

#include "support/fake_https.h"
#include "support/win_process.h"
#include "util/files.h"
#include "util/strings.h"

namespace dkl::test {
namespace {

struct Closer {
    HINTERNET h;
    ~Closer() {
        if (h) WinHttpCloseHandle(h);
    }
};

}  // namespace

FakeHttps::FakeHttps(FakeOptions options) : options_(std::move(options)) {
    // Two shared fakes serve every Windows test, one with a CA the prefix
    // trusts and one without: all plug-ins (test routes win over them) and
    // the default names.
    FakeOptions plain;
    if (options_.names != plain.names || options_.fullChain || !options_.extraArgs.empty())
        throw std::runtime_error("the shared fakes have only the default options");
    std::string dir =
        std::string(DKL_BINARY_DIR) + (options_.trustCa ? "/fake-trusted" : "/fake-untrusted");
    std::string text;
    std::wstring ready = HostPath(dir + "/ready.json");
    if (!ReadFileAll(ready, text))
        throw std::runtime_error("no " + Narrow(ready) + ": is the fake_services fixture up?");
    auto j = nlohmann::json::parse(text);
    port_ = j.at("port").get<int>();
    httpPort_ = j.at("http_port").get<int>();
    // WinHTTP refuses a certificate for an address literal: the name it is for.
    base_ = "https://localhost:" + std::to_string(port_);
    caFile_ = j.at("ca").get<std::string>();
    workdir_ = j.at("workdir").get<std::string>();
    ReadFileAll(HostPath(dir + "/ca.der"), caDer_);
    // As good as a fresh fake: no routes, log or counts of earlier tests.
    Reset();
}

FakeHttps::~FakeHttps() = default;

std::string FakeHttps::HttpUrl(const std::string& path) const {
    return "http://localhost:" + std::to_string(httpPort_) + path;
}

std::string FakeHttps::CaDer() const {
    return caDer_;
}

nlohmann::json FakeHttps::Control(const std::string& method, const std::string& path,
                                  const nlohmann::json& body) const {
    std::string payload = body.is_null() ? std::string() : body.dump(), reply;
    Closer session{WinHttpOpen(L"dkl-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.h) throw std::runtime_error("WinHttpOpen failed");
    WinHttpSetTimeouts(session.h, 20000, 20000, 20000, 20000);
    Closer connect{
        WinHttpConnect(session.h, L"localhost", static_cast<INTERNET_PORT>(httpPort_), 0)};
    std::wstring m = Widen(method), p = Widen(path);
    Closer request{connect.h
                       ? WinHttpOpenRequest(connect.h, m.c_str(), p.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                       : nullptr};
    DWORD status = 0, size = sizeof status;
    bool ok =
        request.h &&
        WinHttpSendRequest(
            request.h, L"Content-Type: application/json\r\n", static_cast<DWORD>(-1L),
            payload.empty() ? WINHTTP_NO_REQUEST_DATA : payload.data(),
            static_cast<DWORD>(payload.size()), static_cast<DWORD>(payload.size()), 0) &&
        WinHttpReceiveResponse(request.h, nullptr) &&
        WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    char buf[16384];
    DWORD got = 0;
    while (ok && (ok = WinHttpReadData(request.h, buf, sizeof buf, &got)) && got > 0)
        reply.append(buf, got);
    if (!ok || status != 200)
        throw std::runtime_error("fake control " + path +
                                 " failed: " + std::to_string(GetLastError()) + " " +
                                 std::to_string(status) + " " + reply);
    return nlohmann::json::parse(reply);
}

int FakeHttps::Connections() const {
    return Control("GET", "/_ctl/stats").at("connections").get<int>();
}

}  // namespace dkl::test
