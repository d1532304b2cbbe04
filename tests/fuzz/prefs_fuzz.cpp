// Preferences file (settings.ini): read, written back, read again — the
// second reading must give the same preferences.
#include <cstdlib>
#include <string>

#include "config/prefs.h"
#include "fuzz_support.h"
#include "util/files.h"

using namespace dkl;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetAppDataDirForTest(fuzz::ScratchDir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    if (!WriteFileAtomic(PrefsPath(), in)) std::abort();
    ResetPrefsForTest();
    PrefsLoad();
    const std::string once = PrefsText(UserPrefs());
    if (!PrefsSave()) std::abort();
    ResetPrefsForTest();
    PrefsLoad();
    if (PrefsText(UserPrefs()) != once) std::abort();
    return 0;
}
