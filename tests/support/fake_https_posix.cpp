/*
 * Runs the fake services as a child Python process. The constructor spawns it with pipes on its
 * stdin and stdout, reads its one READY line for ports, base URL and CA paths, and can point
 * SSL_CERT_FILE at the CA. Control talks to the running fake over HTTPS through its own libcurl
 * handle, and the other queries are built on Control. The destructor restores the certificate
 * setting, closes the stdin pipe, and terminates and reaps the child.
 */
#include "support/fake_https.h"

#include "dkl/build_settings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <curl/curl.h>

#include "net/http_testing.h"
#include "util/files.h"
#include "util/strings.h"

extern char** environ;

namespace dkl::test {
namespace {

// The READY line must arrive within this many milliseconds of the spawn, counted across all reads.
constexpr int kReadyWaitMs = 30000;

// libcurl write callback: appends each chunk of the body to the std::string given as WRITEDATA and
// returns the full size, which tells libcurl the data was taken.
size_t Collect(char* p, size_t s, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, s * n);
    return s * n;
}

}  // namespace

FakeHttps::FakeHttps(FakeOptions options) : options_(std::move(options)) {
    std::string script = std::string(DKL_SOURCE_DIR) + "/tests/fakes/fake_services.py";
    // -u makes Python write stdout unbuffered, so the READY line reaches the pipe as soon as it is
    // printed.
    std::vector<std::string> args = {"/usr/bin/python3", "-u",          script,
                                     "--stdin-lifeline", "--plugins",   options_.plugins,
                                     "--names",          options_.names};
    if (options_.fullChain) args.push_back("--full-chain");
    // The fake checks with the same secrets this build was configured with.
    for (std::string kv : {std::string("auth_secret=") + build::kAuthSecret,
                           std::string("attest_key=") + build::kAttestKey,
                           std::string("app_key=") + build::kAppKey}) {
        args.push_back("--set");
        args.push_back(kv);
    }
    for (const auto& a : options_.extraArgs) args.push_back(a);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until posix_spawn has used
    // them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // O_CLOEXEC keeps these pipe ends out of other spawned programs; the child still gets the ends
    // duplicated onto 0 and 1, because dup2 clears that flag on the new descriptor.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The write end stays open, so the child's stdin reaches end of file only when the destructor
    // closes it.
    stdinFd_ = in[1];
    if (rc != 0) {
        pid_ = -1;
        ::close(out[0]);
        throw std::runtime_error("cannot start fake_services.py");
    }

    // Wait for "READY {json}".
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyWaitMs);
    size_t eol = std::string::npos;
    while (eol == std::string::npos) {
        // The time left is recomputed on each pass, so all reads share one 30 s budget; for
        // example, after 12 s poll gets 18000 ms.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        pollfd p{out[0], POLLIN, 0};
        // A timeout, a poll error or end of file ends the loop with eol still npos, and the check
        // below reports that together with whatever text arrived.
        if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
        char buf[1024];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Only the first newline matters; any bytes after it in the same read are ignored.
        eol = text.find('\n');
    }
    ::close(out[0]);
    if (eol == std::string::npos || !StartsWith(text, "READY ")) {
        throw std::runtime_error("fake_services.py did not get ready: " + text);
    }
    // The JSON starts after the 6 characters of "READY " and ends at the first newline.
    auto ready = nlohmann::json::parse(text.substr(6, eol - 6));
    port_ = ready.at("port").get<int>();
    httpPort_ = ready.at("http_port").get<int>();
    base_ = ready.at("base").get<std::string>();
    caFile_ = ready.at("ca").get<std::string>();
    workdir_ = ready.at("workdir").get<std::string>();
    ReadFileAll(Widen(ready.at("ca_der").get<std::string>()), caDer_);

    if (options_.trustCa) {
        // The previous SSL_CERT_FILE, or its absence, is recorded so the destructor can restore
        // exactly that state.
        if (const char* old = std::getenv("SSL_CERT_FILE")) {
            hadCertEnv_ = true;
            oldCertEnv_ = old;
        }
        ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
        HttpForgetTrustStoreForTest();
    }
}

FakeHttps::~FakeHttps() {
    // SSL_CERT_FILE goes back to its value from before the constructor, or is removed if it was
    // unset then.
    if (options_.trustCa && port_ > 0) {
        if (hadCertEnv_)
            ::setenv("SSL_CERT_FILE", oldCertEnv_.c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        HttpForgetTrustStoreForTest();
    }
    // Closing the write end gives the child end of file on stdin before the SIGTERM below.
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // Never hang a test on a stuck fake: a last resort after 5 s.
        int st = 0;
        // 500 polls 10 ms apart give the child about 5 s to exit after SIGTERM; a reaped child or
        // a waitpid error other than EINTR ends the wait early.
        for (int i = 0; i < 500; ++i) {
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) return;
            ::usleep(10000);
        }
        ::kill(pid_, SIGKILL);
        // A blocking wait after SIGKILL, retried on EINTR, reaps the child before the destructor
        // returns.
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string FakeHttps::HttpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string FakeHttps::CaDer() const {
    return caDer_;
}

nlohmann::json FakeHttps::Control(const std::string& method, const std::string& path,
                                  const nlohmann::json& body) const {
    // Plain libcurl, apart from the client under test.
    CURL* h = curl_easy_init();
    if (!h) throw std::runtime_error("curl_easy_init failed");
    // A null body sends an empty payload; any other JSON is serialised with dump().
    std::string url = base_ + path, payload = body.is_null() ? std::string() : body.dump(), reply;
    curl_slist* hdrs = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // An empty proxy string makes libcurl ignore proxy settings from the environment, so requests
    // go straight to the local fake.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The chain is checked against the fake's own CA file even when trustCa is false.
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    // Some tests serve a certificate for other names on purpose.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    if (method == "POST") {
        // COPYPOSTFIELDS makes libcurl keep its own copy of the body, and the size set first means
        // the body is sent as given rather than measured with strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, payload.c_str());
    }
    // The header list and handle are freed before the status check, so a failed call leaks
    // neither.
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
    // Any status other than 200 is a failure; the message carries the curl code, the status and
    // the reply body.
    if (rc != CURLE_OK || status != 200)
        throw std::runtime_error("fake control " + path + " failed: " + std::to_string(rc) + " " +
                                 std::to_string(status) + " " + reply);
    // parse throws on a body that is not JSON, so Control returns only parsed JSON.
    return nlohmann::json::parse(reply);
}

int FakeHttps::Connections() const {
    // Reads the connections field from the stats endpoint; if the field is missing, at() throws.
    return Control("GET", "/_ctl/stats").at("connections").get<int>();
}

}  // namespace dkl::test
