// Progress record of an update, copy or transfer, handed to a progress
// callback by const reference.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace dkl {

struct UpProgress {
    // 1 checking or connecting; 2 downloading or transferring; 3 finished by
    // the sync or transfer layer; 4 final report of the update entry point;
    // 5 failed, with the error in text.
    int phase = 0;
    std::string text;
    uint64_t doneBytes = 0;
    uint64_t totalBytes = 0;
    uint32_t doneFiles = 0;
    uint32_t totalFiles = 0;
    std::string file;
};

using ProgressFn = std::function<void(const UpProgress&)>;

}  // namespace dkl
