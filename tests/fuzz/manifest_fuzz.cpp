// Channel manifest: the whole document as fetched (signature line first),
// and the signed document itself, which only a valid signature reaches in
// the launcher.
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/manifest.h"
#include "update/manifest_body.h"

using namespace dkl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    FastManifest m;
    std::string error;
    if (FastParseManifest(in, "live", KeyRole::Game, m, error)) std::abort();  // nothing is signed
    if (error.empty()) std::abort();

    m = FastManifest{};
    error.clear();
    if (FastParseManifestBody(in, "live", m, error)) {
        if (m.channel != "live") std::abort();
        for (const auto& f : m.files)
            if (f.hash.size() != 64) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
