// Platform half of the log (private to util).
#pragma once

#include <cstddef>
#include <string>

namespace dkl {

struct LocalStamp {
    int year, month, day, hour, minute, second, millis;
};
LocalStamp NowLocal();
// Opens the file for appending, writes the line in one call, closes.
void AppendLine(const std::wstring& path, const char* data, size_t len);

}  // namespace dkl
