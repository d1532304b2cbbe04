// Answers of the site (news feed, game profile, licence text): the first
// byte picks the call, the second the HTTP status, the rest is the body,
// served over loopback to the launcher's real requests. The site's texts
// are also cleaned directly.
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "account/site.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "net/http.h"
#include "util/files.h"

using namespace dkl;

namespace {

std::mutex g_mu;
std::string g_answer;

std::string Answer(const std::string&, const std::string&) {
    std::lock_guard lk(g_mu);
    return g_answer;
}

fuzz::HttpServer* g_server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetAppDataDirForTest(fuzz::ScratchDir());
    g_server = new fuzz::HttpServer(Answer);
    ResetConfigForTest();
    Cfg().feedUrl = g_server->Base() + "/launcher/feed";
    Cfg().profileUrl = g_server->Base() + "/launcher/profile";
    Cfg().eulaUrl = g_server->Base() + "/launcher/eula";
    HttpAllowPlainHttp(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const int kStatus[] = {200, 200, 200, 404, 500};
    std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    {
        std::lock_guard lk(g_mu);
        g_answer = fuzz::HttpAnswer(kStatus[data[1] % 5], body);
    }
    switch (data[0] % 4) {
        case 0: {
            Feed f = FetchFeed();
            if (!f.ok && (!f.servers.empty() || !f.news.empty())) std::abort();
            break;
        }
        case 1: {
            ProfileToken t{"player@example.test", 4102444800, "c2ln"};
            Profile p = FetchProfile(t);
            if (p.ok != p.error.empty()) std::abort();
            break;
        }
        case 2: {
            EulaDoc d = FetchEula();
            if (d.ok != d.error.empty()) std::abort();
            break;
        }
        default: {
            (void)CleanText(body);
            (void)Https(std::string(body));
            break;
        }
    }
    return 0;
}
