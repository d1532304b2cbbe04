// News pictures come from the game site: every byte is outside input.
// Decodes at the size of a news card, as the main screen does.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "account/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    dkl::DecodeCover(std::string_view(reinterpret_cast<const char*>(data), size), 147, 56, out);
    return 0;
}
