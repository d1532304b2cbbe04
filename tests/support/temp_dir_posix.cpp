/*
 * POSIX side of the platform test helpers: temporary folders, stdio on wide paths, sparse files
 * and environment variables.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_support.h"
#include "util/files.h"

namespace dkl::test {

std::wstring MakeTempDir() {
    char tmpl[] = "/tmp/dkltest.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl is the created path.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return Widen(tmpl);
}

std::FILE* OpenForWrite(const std::wstring& path) {
    return std::fopen(Narrow(path).c_str(), "wb");
}

void MakeSparseFile(const std::wstring& path, uint64_t size) {
    int fd = ::open(Narrow(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + Narrow(path));
    // ftruncate extends the file without writing data. The descriptor is closed before any throw.
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot size " + Narrow(path));
}

void SetEnv(const char* name, const char* value) {
    ::setenv(name, value, 1);
}

void UnsetEnv(const char* name) {
    ::unsetenv(name);
}

}  // namespace dkl::test
