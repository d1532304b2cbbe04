// Platform half of the log (private to util).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dkl {

struct LocalStamp {
    int year, month, day, hour, minute, second, millis;
};
LocalStamp NowLocal();
// Opens the file for appending, writes the line in one call, closes. The
// file's size after the write; 0 when it could not be written.
uint64_t AppendLine(const std::wstring& path, const char* data, size_t len);

}  // namespace dkl
