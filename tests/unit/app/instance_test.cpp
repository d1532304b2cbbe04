#include "app/instance.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl {
namespace {

constexpr uid_t kNobody = 65534;

// A process of another user ("nobody") that either holds the claim's name
// or connects to it and asks for the window. It reports on a pipe when it
// is done with its part and ends when the test closes its other pipe.
class ForeignProcess {
  public:
    enum Role { kHoldName, kAskToShow };

    ForeignProcess(Role role, const std::string& name) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls from here on: the test process has threads.
            close(ready[0]);
            close(hold[1]);
            char ok = 0;
            if (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                setresuid(kNobody, kNobody, kNobody) == 0) {
                int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                if (role == kHoldName)
                    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 8) == 0;
                else
                    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
                         send(fd, "show\n", 5, MSG_NOSIGNAL) == 5;
            }
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            char c;
            while (read(hold[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char ok = 0;
        ok_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~ForeignProcess() {
        if (hold_ >= 0) close(hold_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool ok_ = false;
};

class InstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A data folder of its own gives the claim a name no launcher uses.
        SetAppDataDirForTest(data.path());
        LogInit(data.path());
    }
    void TearDown() override {
        InstanceRelease();
        LogResetForTest();
        SetAppDataDirForTest(L"");
    }
    test::TempDir data;
};

TEST_F(InstanceTest, ASecondStartOfThisUserHandsOverToTheFirst) {
    ASSERT_TRUE(InstanceClaim());  // the first start
    EXPECT_FALSE(InstanceTakeShowRequest());
    EXPECT_FALSE(InstanceClaim());  // a second start finds it
    EXPECT_TRUE(InstanceSignalOther());
    EXPECT_TRUE(InstanceTakeShowRequest());
    EXPECT_FALSE(InstanceTakeShowRequest());
}

// Anyone can bind the name first; that must not keep the launcher from
// starting.
TEST_F(InstanceTest, ANameHeldByAnotherUserDoesNotStopTheStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ForeignProcess squatter(ForeignProcess::kHoldName, InstanceSocketName());
    ASSERT_TRUE(squatter.ok());
    EXPECT_TRUE(InstanceClaim());
    EXPECT_FALSE(InstanceSignalOther());  // nothing is handed to it either
    EXPECT_NE(test::LogText().find(
                  "single instance: имя занято чужим процессом (uid 65534) — запуск без проверки"),
              std::string::npos)
        << test::LogText();
}

TEST_F(InstanceTest, OnlyThisUserMayBringTheWindowUp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(InstanceClaim());
    {
        ForeignProcess other(ForeignProcess::kAskToShow, InstanceSocketName());
        ASSERT_TRUE(other.ok());
        EXPECT_FALSE(InstanceTakeShowRequest());
    }
    ASSERT_FALSE(InstanceClaim());
    ASSERT_TRUE(InstanceSignalOther());
    EXPECT_TRUE(InstanceTakeShowRequest());
}

}  // namespace
}  // namespace dkl
