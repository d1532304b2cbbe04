// Starts tests/fakes/fake_services.py for one test (or fixture), learns its
// ports and CA from the ready line, configures test routes through the
// control endpoints, and stops the program when the object goes away. On
// Windows the object attaches to the fakes ctest started for the run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dkl::test {

struct FakeOptions {
    // "all", "none" or a comma-separated list of svc_<name>.py plug-ins.
    std::string plugins = "all";
    // subjectAltName entries of the server certificate.
    std::string names = "DNS:localhost,IP:127.0.0.1";
    bool fullChain = false;  // the server also sends its root
    // Point SSL_CERT_FILE at the fake's CA while the object lives, so the
    // platform trust store accepts it.
    bool trustCa = true;
    std::vector<std::string> extraArgs;  // e.g. {"--set", "key=value"}
};

class FakeHttps {
  public:
    explicit FakeHttps(FakeOptions options = {});
    ~FakeHttps();
    FakeHttps(const FakeHttps&) = delete;
    FakeHttps& operator=(const FakeHttps&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    int httpPort() const { return httpPort_; }
    // "https://127.0.0.1:<port>" ("https://localhost:<port>" on Windows, whose
    // stack wants the certificate's name) and the same with path appended.
    const std::string& base() const { return base_; }
    std::string Url(const std::string& path) const { return base_ + path; }
    std::string HttpUrl(const std::string& path) const;
    const std::string& caFile() const { return caFile_; }
    const std::string& workdir() const { return workdir_; }
    // DER bytes of the fake's root certificate.
    std::string CaDer() const;

    // Control endpoints (see fake_services.py). Each throws on failure so a
    // test cannot go on against a fake it failed to set up.
    nlohmann::json Control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const;
    void Route(const nlohmann::json& spec) const { Control("POST", "/_ctl/route", spec); }
    void Reset() const { Control("POST", "/_ctl/reset", nlohmann::json::object()); }
    // Requests seen since the start or the last Reset, control calls excluded.
    nlohmann::json Requests() const { return Control("GET", "/_ctl/log"); }
    // Accepted TCP connections on both ports since the start or the last Reset.
    int Connections() const;

  private:
    FakeOptions options_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0, httpPort_ = 0;
    std::string base_, caFile_, caDer_, workdir_;
    bool hadCertEnv_ = false;
    std::string oldCertEnv_;
};

// Byte i of a generated body ("size" routes with the default pattern) is
// i % 251; this gives bytes [offset, offset + n).
std::string FakePattern(uint64_t offset, size_t n);

// Header value (first match, case-insensitive name) of a logged request.
std::string LoggedHeader(const nlohmann::json& request, const std::string& name);

}  // namespace dkl::test

namespace dkl::test {

// One fake service shared by the cases of a test suite (one process per
// suite): derive the suite's fixture from SharedFake<Suite>.
template <class Suite>
class SharedFake : public ::testing::Test {
protected:
    static FakeOptions Options() { return {}; }
    static void SetUpTestSuite() { fake_ = new FakeHttps(Suite::Options()); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(fake_->ok());
        fake_->Reset();
    }
    static FakeHttps* fake_;
};
template <class Suite>
FakeHttps* SharedFake<Suite>::fake_ = nullptr;

}  // namespace dkl::test
