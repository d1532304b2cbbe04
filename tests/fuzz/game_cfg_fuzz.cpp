// Game settings file (Game/autoexec.cfg of a copy): loaded with its repairs,
// one value changed and saved, loaded again — the changed value must read
// back.
#include <cstdlib>
#include <string>

#include "app/state.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "game/copies.h"
#include "game/game_cfg.h"
#include "util/files.h"

using namespace dkl;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetExeDirForTest(fuzz::ScratchDir());
    ResetConfigForTest();
    g_shot = false;
    SetWorkAreaForTest(1920, 1040);
    std::wstring copy = CopyDir(0);
    if (!EnsureDir(JoinPath(copy, L"Game")) ||
        !WriteFileAtomic(JoinPath(copy, Widen(Cfg().clientExe)), "MZ"))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    if (!WriteFileAtomic(GameCfgPath(0), in)) std::abort();
    LoadGameCfg(0);
    if (!g_gameCfg.loaded) return 0;
    // The first key of the file when there is one, else a new one.
    std::string key = "r_mode";
    for (const auto& kv : g_gameCfg.vals)
        if (kv.first != "r_lensflare" && kv.first != "logfile") {
            key = kv.first;
            break;
        }
    g_gameCfg.Set(key, "fz7");
    if (!SaveGameCfg()) std::abort();
    LoadGameCfg(0);
    const std::string* v = g_gameCfg.Get(key);
    if (!v || *v != "fz7") std::abort();
    return 0;
}
