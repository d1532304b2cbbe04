// The system's data protection (DPAPI), bound to the current Windows user;
// the caller's entropy text is bound in as well. No key file is needed.
#include <windows.h>
// after windows.h
#include <dpapi.h>

#include "config/protect.h"

namespace dkl {
namespace {

DATA_BLOB Blob(std::string_view s) {
    return {static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

bool Run(std::string_view in, std::string_view entropy, std::string& out, unsigned long& err,
         bool protect) {
    DATA_BLOB src = Blob(in), ent = Blob(entropy), dst{};
    BOOL ok = protect ? CryptProtectData(&src, L"Draskel launcher", &ent, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &dst)
                      : CryptUnprotectData(&src, nullptr, &ent, nullptr, nullptr,
                                           CRYPTPROTECT_UI_FORBIDDEN, &dst);
    if (!ok) {
        err = GetLastError();
        return false;
    }
    out.assign(reinterpret_cast<const char*>(dst.pbData), dst.cbData);
    SecureZeroMemory(dst.pbData, dst.cbData);
    LocalFree(dst.pbData);
    return true;
}

}  // namespace

bool ProtectData(const std::wstring&, std::string_view plain, std::string_view entropy,
                 std::string& out, unsigned long& err) {
    return Run(plain, entropy, out, err, true);
}

bool UnprotectData(const std::wstring&, std::string_view blob, std::string_view entropy,
                   std::string& out, unsigned long& err) {
    return Run(blob, entropy, out, err, false);
}

}  // namespace dkl
