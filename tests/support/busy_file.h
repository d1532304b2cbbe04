// Windows: an operation run while another holder (a stand-in for a virus
// scanner) keeps a file open without any sharing, let go only once the
// operation has met the busy file and started to wait.
#pragma once

#include <functional>
#include <string>

namespace dkl::test {

struct BusyRun {
    bool heldOpen = false;  // the holder got the file
    bool waited = false;    // the operation waited for the file before it ended
    bool result = false;    // what the operation returned
};

// Opens path without sharing, runs op on another thread and closes the
// file when op first waits for it (or when op ends without waiting).
BusyRun RunWhileHeld(const std::wstring& path, const std::function<bool()>& op);

}  // namespace dkl::test
