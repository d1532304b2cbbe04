#pragma once

#include <gtest/gtest.h>

#include "config/prefs.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl::test {

// Preferences and the log in a data folder of the test's own, reset on both ends.
class PrefsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        SetAppDataDirForTest(data.path());
        LogInit(data.path());
        ResetPrefsForTest();
    }
    void TearDown() override {
        LogResetForTest();
        SetAppDataDirForTest(L"");
        ResetPrefsForTest();
    }
    TempDir data;
};

}  // namespace dkl::test
