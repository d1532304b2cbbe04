// Platform facts of the settings pages: the code page the game client gets
// for non-Unicode text.

#include <cstdlib>

#include "ui/settings_screens.h"
#include "util/files.h"

namespace dkl {

bool LocaleUsesCyrillicAnsi(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    const size_t end = locale.find_first_of("_.@");
    const std::string_view lang = locale.substr(0, end);
    const bool latinScript = locale.find("@latin") != std::string_view::npos;
    static constexpr std::string_view kCyrillic[] = {"ru", "uk", "be", "bg", "mk", "sr", "kk",
                                                     "ky", "mn", "tt", "tg", "ba", "sah"};
    for (std::string_view c : kCyrillic)
        if (lang == c) return !latinScript;
    return false;
}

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
