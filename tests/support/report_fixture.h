#pragma once

#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "report/report_platform.h"
#include "support/test_support.h"
#include "util/files.h"

namespace dkl::test {

// A player's home in a folder of the test's own, with the launcher's data
// and install folders in it, seen by the report as user vasya.k on
// VASYA-DESKTOP; no service addresses, so nothing goes to the network.
// Reset on both ends.
class ReportFixture : public ::testing::Test {
  protected:
    // The home below root_, and the data and install folders below the home,
    // laid out as on the platform under test.
    void SetUpHome(const std::wstring& home, const std::wstring& data, const std::wstring& exe) {
        home_ = root_ / home;
        data_ = JoinPath(home_, data);
        exe_ = JoinPath(home_, exe);
        EnsureDir(data_);
        EnsureDir(exe_);
        SetAppDataDirForTest(data_);
        SetExeDirForTest(exe_);
        const std::wstring homeDir = home_;
        report_platform::SetIdentityForTest([homeDir] {
            return report_platform::Identity{homeDir, L"vasya.k", L"VASYA-DESKTOP"};
        });
        ResetConfigForTest();
        Cfg().siteUrl.clear();
        Cfg().authBase.clear();
        Cfg().updateBase.clear();
    }
    void TearDown() override {
        SetAppDataDirForTest(L"");
        SetExeDirForTest(L"");
        report_platform::SetIdentityForTest(nullptr);
        ResetConfigForTest();
    }

    TempDir root_;
    std::wstring home_, data_, exe_;
};

}  // namespace dkl::test
