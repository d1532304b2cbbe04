// Platform facts of the settings pages: the code page the game client gets
// for non-Unicode text (under Wine, from the locale).

#include <cstdlib>

#include "ui/settings_screens.h"
#include "util/files.h"

namespace dkl {

bool SystemAnsiIsCyrillic() {
    // The client runs under Wine here, which takes its code page for
    // non-Unicode programs from the character-type locale.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return LocaleUsesCyrillicAnsi(v);
    }
    return false;
}

}  // namespace dkl
