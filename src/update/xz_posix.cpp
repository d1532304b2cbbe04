// POSIX side of the update module's platform layer.
#include <fcntl.h>
#include <unistd.h>

#include "update/xz_io.h"
#include "util/files.h"

namespace dkl {

std::FILE* UpdOpenFile(const std::wstring& path, const char* mode) {
    // "e": close-on-exec, so spawned children never inherit our files.
    std::string m = std::string(mode) + "e";
    return std::fopen(Narrow(path).c_str(), m.c_str());
}

void UpdAdviseSequential(std::FILE* f) {
    if (f) ::posix_fadvise(::fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool UpdFlushToDisk(std::FILE* f) {
    return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
}

bool UpdRemoveEmptyDir(const std::wstring& path) {
    return ::rmdir(Narrow(path).c_str()) == 0;
}

void UpdMarkHidden(const std::wstring&) {}

}  // namespace dkl
