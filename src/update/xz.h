// Streaming decoder of .xz blobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace dkl {

// Decodes the .xz file src into dst (created or truncated). Fails on a
// damaged stream, a stream without an integrity check, a dictionary above
// 128 MiB, output beyond maxOut bytes (0: no limit), an I/O error or cancel;
// dst is removed on failure.
bool XzDecodeFile(const std::wstring& src, const std::wstring& dst, const std::atomic<bool>& cancel,
                  uint64_t maxOut = 0);

}  // namespace dkl
