// Who runs the launcher, for the scrubber: profile folder, user and
// computer names from the system.
#include <windows.h>

#include <cstdlib>
#include <ctime>

#include "report/report_platform.h"
#include "util/files.h"

namespace dkl::report_platform {

Identity ReadIdentity() {
    Identity id;
    wchar_t buf[MAX_PATH + 1] = {};
    DWORD n = GetEnvironmentVariableW(L"USERPROFILE", buf, MAX_PATH);
    if (n > 0 && n < MAX_PATH) id.profileDir = buf;
    while (id.profileDir.size() > 3 &&
           (id.profileDir.back() == L'\\' || id.profileDir.back() == L'/'))
        id.profileDir.pop_back();
    // A bare drive would turn every path into the placeholder.
    if (id.profileDir.size() <= 3) id.profileDir.clear();
    wchar_t name[256] = {};
    DWORD len = 256;
    if (GetUserNameW(name, &len)) id.userName = name;
    len = 256;
    if (GetComputerNameW(name, &len)) id.computerName = name;
    return id;
}

std::tm LocalTm(int64_t unixSeconds) {
    std::tm tm{};
    const __time64_t t = static_cast<__time64_t>(unixSeconds);
    _localtime64_s(&tm, &t);
    return tm;
}

}  // namespace dkl::report_platform
