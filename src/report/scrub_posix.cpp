// Who runs the launcher, for the scrubber: home folder, login name, host name.
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "report/report_platform.h"
#include "util/files.h"

namespace dkl::report_platform {

Identity ReadIdentity() {
    Identity id;
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    const bool havePw = ::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        id.profileDir = Widen(home);
    else if (havePw && pw.pw_dir)
        id.profileDir = Widen(pw.pw_dir);
    // A home of "/" would turn every path separator into the placeholder.
    if (id.profileDir == L"/") id.profileDir.clear();
    while (id.profileDir.size() > 1 && id.profileDir.back() == L'/') id.profileDir.pop_back();
    if (havePw && pw.pw_name) id.userName = Widen(pw.pw_name);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) id.computerName = Widen(host);
    return id;
}

std::tm LocalTm(int64_t unixSeconds) {
    std::tm tm{};
    const time_t t = static_cast<time_t>(unixSeconds);
    ::localtime_r(&t, &tm);
    return tm;
}

}  // namespace dkl::report_platform
