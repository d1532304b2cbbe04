// Answers of the auth service: the first byte picks the call, the second
// the HTTP status, the rest is the answer's body, served over loopback to
// the launcher's real requests.
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "account/auth.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "net/http.h"
#include "util/files.h"

using namespace dkl;

namespace {

// Guards the answer and the challenge flag, which the server thread reads while the fuzz thread
// sets them.
std::mutex g_mu;
std::string g_answer;       // raw answer of the call under test
bool g_fuzzChallenge = false;

// A prefix test on the request line. While another call is under test, challenge requests get a
// fixed nonce, so only the chosen call's answer comes from the input.
std::string Answer(const std::string& head, const std::string&) {
    std::lock_guard lk(g_mu);
    if (!g_fuzzChallenge && head.rfind("GET /launcher/challenge", 0) == 0)
        return fuzz::HttpAnswer(200, R"({"nonce":"n-1"})");
    return g_answer;
}

fuzz::HttpServer* g_server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetAppDataDirForTest(fuzz::ScratchDir());
    // The server lives for the whole process and is never freed.
    g_server = new fuzz::HttpServer(Answer);
    ResetConfigForTest();
    Cfg().authBase = g_server->Base();
    // Plain HTTP is needed because the fuzz server speaks HTTP on loopback.
    HttpAllowPlainHttp(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Half the indexes map to 200, so successful answers are tried as often as errors. For
    // example, data[1] = 9 gives 9 % 6 = 3, which is 400.
    static const int kStatus[] = {200, 200, 200, 400, 403, 500};
    // For example, data[0] = 7 gives 7 % 5 = 2, which is RequestSession.
    const int call = data[0] % 5;
    {
        std::lock_guard lk(g_mu);
        g_fuzzChallenge = call == 0;
        g_answer = fuzz::HttpAnswer(kStatus[data[1] % 6],
                                    std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    }
    switch (call) {
        case 0: {
            std::string nonce, error;
            bool needUpdate = false;
            // Aborts when the return value disagrees with the result: true must come with a
            // nonempty nonce and no update needed, and false with the reverse.
            if (GetChallenge(nonce, error, needUpdate) == (nonce.empty() || needUpdate)) std::abort();
            break;
        }
        case 1: {
            std::string canonical;
            ClearResult r = RequestClearance("player@example.test", "secret", canonical);
            // A result must never be ok and carry an error at once.
            if (r.ok && !r.error.empty()) std::abort();
            break;
        }
        case 2: {
            SessionResult r = RequestSession("device-1", true);
            if (r.ok && !r.error.empty()) std::abort();
            break;
        }
        case 3: {
            EulaAcceptResult r = RequestEulaAccept("device-1", "3");
            if (r.ok && !r.error.empty()) std::abort();
            break;
        }
        default: {
            // Call 4 lands here; the low bit of the status byte picks the flag.
            TestAccess r = RequestTestAccess("device-1", data[1] & 1, {"vornik"});
            if (r.ok && !r.error.empty()) std::abort();
            break;
        }
    }
    return 0;
}
