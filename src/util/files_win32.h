// Windows-only helpers of the file layer that the other Windows files use.
#pragma once

#include <functional>
#include <string>

namespace dkl {

// The form of path that the file API takes beyond MAX_PATH ("\\?\C:\..." or
// "\\?\UNC\server\..."), made absolute and normalised first. Paths short
// enough for the plain form are returned as they are.
std::wstring LongPath(const std::wstring& path);

// Runs op (which returns false with the thread's error set) again while it
// fails because another program holds one of the named files for a moment:
// a sharing or lock violation, or access denied on a file whose deletion is
// pending or that is held open without delete sharing. Gives up after about
// 2 s; the thread's error is op's last one.
bool RetryWhileBusy(const std::function<bool()>& op, const std::wstring& path,
                    const std::wstring& other = {});

// Test seam: called each time RetryWhileBusy waits (null: nothing).
void SetBusyWaitHookForTest(void (*hook)());

}  // namespace dkl
