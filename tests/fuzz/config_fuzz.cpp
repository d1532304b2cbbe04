// Launcher configuration text (Launcher.cfg and its local overrides).
#include <cstdlib>
#include <string_view>

#include "config/config.h"

using namespace dkl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Resetting first makes each input start from the defaults, with nothing left over from the
    // input before.
    ResetConfigForTest();
    Config& c = Cfg();
    c.LoadText(in);
    (void)c.Server("vornik");
    (void)c.Server(in.substr(0, 16));
    (void)CfgNorm(in);
    return 0;
}
