// Portable part of the file helpers; platform calls live in files_<os>.cpp.
#include "util/files.h"

#include <cstdio>

#include "util/platform.h"

namespace dkl {

std::wstring ParentDir(const std::wstring& path) {
    size_t pos = path.find_last_of(L"\\/");
    if (pos == std::wstring::npos) return {};
    return path.substr(0, pos);
}

std::wstring JoinPath(const std::wstring& base, const std::wstring& rel) {
    if (base.empty()) return rel;
    std::wstring out = base;
    wchar_t last = out.back();
    if (last != L'\\' && last != L'/') out.push_back(kPathSep);
    for (wchar_t c : rel) out.push_back((c == L'/' || c == L'\\') ? kPathSep : c);
    return out;
}

std::string DiskTroubleText(DiskTrouble trouble, const std::wstring& folder) {
    switch (trouble) {
        case DiskTrouble::NoSpace:
            return "нет места на диске";
        case DiskTrouble::NoAccess:
            return "нет доступа к папке " + Narrow(folder);
        default:
            return {};
    }
}

std::string HumanBytes(uint64_t n) {
    char buf[32];
    if (n < 1024ull)
        std::snprintf(buf, sizeof buf, "%u Б", static_cast<unsigned>(n));
    else if (n < 1048576ull)
        std::snprintf(buf, sizeof buf, "%.0f КБ", static_cast<double>(n) / 1024.0);
    else if (n < 1073741824ull)
        std::snprintf(buf, sizeof buf, "%.1f МБ", static_cast<double>(n) / 1048576.0);
    else
        std::snprintf(buf, sizeof buf, "%.2f ГБ", static_cast<double>(n) / 1073741824.0);
    return buf;
}

}  // namespace dkl
