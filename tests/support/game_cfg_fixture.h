#pragma once

#include <string>

#include <gtest/gtest.h>

#include "app/state.h"
#include "config/config.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "support/test_support.h"
#include "util/files.h"
#include "util/log.h"

namespace dkl::test {

// The copies below a folder of the test's own, the log in it, a fixed
// desktop area and no demonstration; all reset on both ends.
class GameCfgFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetConfigForTest();
        SetExeDirForTest(dir_.path());
        LogInit(dir_ / L"data");
        g_shot = false;
        SetWorkAreaForTest(1920, 1040);
    }
    void TearDown() override {
        SetWorkAreaForTest(0, 0);
        SetExeDirForTest(L"");
        LogResetForTest();
        g_gameCfg = GameCfg{};
    }
    std::wstring Cfgp(int idx = 0) { return GameCfgPath(idx); }

    TempDir dir_;
};

}  // namespace dkl::test
