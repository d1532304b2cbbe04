#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "net/http.h"
#include "net/http_testing.h"
#include "net/tls_roots.h"
#include "support/fake_https.h"
#include "support/test_support.h"
#include "util/log.h"

namespace dkl::test {

// The HTTPS client's settings, the configuration and the TLS mode reset on
// both ends, with the log in a folder of the test's own.
class HttpFixture : public ::testing::Test {
  protected:
    static constexpr int kTimeout = 10000;
    static constexpr char kFirstOwnRootsLine[] =
        "TLS: в Windows нет корня сертификата сайта — проверка по корням ISRG из лаунчера";

    void SetUp() override {
        HttpForgetTrustStoreForTest();
        LogInit(logDir_.path());
        ResetConfigForTest();
        ResetTlsModeForTest();
        SetOwnRootsForTest({});
        HttpAllowPlainHttp(false);
        HttpSetUserAgent("DKLauncher/0.1.0");
    }
    void TearDown() override {
        // The platform's error codes are in the log only.
        if (HasFailure()) std::printf("launcher log:\n%s\n", LogText().c_str());
        ResetConfigForTest();
        ResetTlsModeForTest();
        SetOwnRootsForTest({});
        HttpAllowPlainHttp(false);
        LogResetForTest();
    }
    std::string LogText() const { return test::LogText(); }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos;
             p = text.find(what, p + what.size()))
            ++n;
        return n;
    }

    TempDir logDir_;
};

// A fake with no service plug-ins, only the test routes.
inline FakeOptions NoPlugins() {
    FakeOptions o;
    o.plugins = "none";
    return o;
}

// The same, with its CA unknown to the platform's trust store.
inline FakeOptions Untrusted() {
    FakeOptions o = NoPlugins();
    o.trustCa = false;
    return o;
}

}  // namespace dkl::test
