#include <stdlib.h>

#include <stdexcept>

#include "support/test_support.h"
#include "util/files.h"

namespace dkl::test {

std::wstring MakeTempDir() {
    char tmpl[] = "/tmp/dkltest.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return Widen(tmpl);
}

std::FILE* OpenForWrite(const std::wstring& path) { return std::fopen(Narrow(path).c_str(), "wb"); }

}  // namespace dkl::test
