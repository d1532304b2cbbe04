// Windows facts of the game settings file: the missing-file test and the
// default written only while no client holds the copy's executable.
#include <windows.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "support/game_cfg_fixture.h"
#include "support/test_support.h"
#include "util/files.h"

namespace dkl {
namespace {

using test::ReadFile;
using test::WriteFile;

using GameCfgTest = test::GameCfgFixture;

TEST_F(GameCfgTest, MissingMeansNoFileOrNoFolder) {
    WriteFile(dir_ / L"present.cfg", "");
    EnsureDir(dir_ / L"folder.cfg");
    struct Case {
        std::wstring path;
        bool missing;
    } cases[] = {
        {dir_ / L"absent.cfg", true},
        {dir_ / L"no-folder\\absent.cfg", true},
        {dir_ / L"present.cfg", false},
        // Something in the file's place is not a missing file.
        {dir_ / L"folder.cfg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(GameCfgFileMissing(c.path), c.missing) << Narrow(c.path);
}

TEST_F(GameCfgTest, EmptyFileGetsTheDefaultOnlyWhileTheGameIsNotRunning) {
    std::wstring client = JoinPath(CopyDir(0), Widen(Cfg().clientExe));
    WriteFile(client, "MZ");
    // The loader keeps a running client's image open without write sharing.
    HANDLE running = CreateFileW(client.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GameRunningIn(CopyDir(0)));

    WriteFile(Cfgp(), "");
    EnsureGameCfg(0);
    EXPECT_EQ(ReadFile(Cfgp()), "");
    CloseHandle(running);
    EnsureGameCfg(0);
    EXPECT_NE(ReadFile(Cfgp()).find("set r_mode \"7\"\r\n"), std::string::npos);
}

}  // namespace
}  // namespace dkl
