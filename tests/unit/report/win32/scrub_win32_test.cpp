// The scrubber's rules from this Windows machine's own identity: the profile
// folder from the environment, user and computer names from the system.
#include <windows.h>

#include <gtest/gtest.h>

#include "report/report_platform.h"
#include "report/scrub.h"
#include "util/files.h"

namespace dkl {
namespace {

class ScrubWin32 : public ::testing::Test {
  protected:
    void SetUp() override {
        report_platform::SetIdentityForTest(nullptr);
        wchar_t buf[MAX_PATH + 1] = {};
        DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, MAX_PATH);
        had_ = n > 0 && n < MAX_PATH;
        old_ = had_ ? buf : L"";
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"USERPROFILE", had_ ? old_.c_str() : nullptr);
    }
    bool had_ = false;
    std::wstring old_;
};

TEST_F(ScrubWin32, ProfileUserAndComputerOfThisMachine) {
    SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Users\\Vasya Petrov\\");
    wchar_t name[256] = {};
    DWORD len = 256;
    ASSERT_TRUE(GetUserNameW(name, &len));
    std::string user = Narrow(name);
    len = 256;
    ASSERT_TRUE(GetComputerNameW(name, &len));
    std::string pc = Narrow(name);
    ASSERT_GE(user.size(), 3u) << "names this short make no rule";

    Scrubber s({});
    // Case-insensitive, the trailing separator of the variable dropped.
    EXPECT_EQ(s.Apply("c:\\users\\VASYA PETROV\\AppData\\Roaming\\Draskel\\launcher.log"),
              "%USERPROFILE%\\AppData\\Roaming\\Draskel\\launcher.log");
    EXPECT_EQ(s.Apply("user " + user), "user <user>");
    // A computer name too short for a rule (such as "vm") stays as it is.
    if (pc.size() >= 3) {
        EXPECT_EQ(s.Apply("on " + pc + "!"), "on <pc>!");
    }
}

TEST_F(ScrubWin32, BareDriveProfileMakesNoRule) {
    for (const wchar_t* bare : {L"C:\\", L"C:"}) {
        SetEnvironmentVariableW(L"USERPROFILE", bare);
        EXPECT_EQ(Scrubber({}).Apply("C:\\Games\\Draskel\\Client.exe"),
                  "C:\\Games\\Draskel\\Client.exe")
            << Narrow(bare);
    }
}

}  // namespace
}  // namespace dkl
