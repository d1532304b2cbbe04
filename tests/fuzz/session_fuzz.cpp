// Saved sign-ins (session.bin): the protected blob as found on disk, and
// the plain text inside a blob this machine protected.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/prefs.h"
#include "config/protect.h"
#include "dkl/build_settings.h"
#include "fuzz_support.h"
#include "util/files.h"

using namespace dkl;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Keeps session.bin under the private scratch folder.
    SetAppDataDirForTest(fuzz::ScratchDir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no flag byte.
    if (size == 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string blob;
    // An odd flag protects the rest with the session entropy, so SessionLoad reaches the plain
    // text inside. An even flag writes the bytes as the blob itself.
    if (data[0] & 1) {
        unsigned long err = 0;
        if (!ProtectData(AppDataDir(), in, build::kSessionEntropy, blob, err)) std::abort();
    } else {
        blob.assign(in);
    }
    if (!WriteFileAtomic(SessionPath(), blob)) std::abort();
    std::vector<SavedAccount> list;
    bool ok = SessionLoad(list);
    // Loading must succeed exactly when at least one account comes back, and every account needs a
    // login and a device.
    if (ok != !list.empty()) std::abort();
    for (const auto& a : list)
        if (a.login.empty() || a.device.empty()) std::abort();
    return 0;
}
