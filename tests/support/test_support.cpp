/*
 * Shared test helpers: TempDir gets a fresh folder from the platform's MakeTempDir and removes it
 * with RemoveTree on destruction, and WriteFile, ReadFile and LogText wrap the file utilities.
 */
#include "support/test_support.h"

#include <cstdio>
#include <stdexcept>

#include "util/files.h"
#include "util/log.h"

namespace dkl::test {

// Initialised in the member list, so the constructor throws whenever MakeTempDir does.
TempDir::TempDir() : path_(MakeTempDir()) {}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::narrow() const { return Narrow(path_); }

std::wstring TempDir::operator/(const std::wstring& rel) const { return JoinPath(path_, rel); }

void WriteFile(const std::wstring& path, const std::string& data) {
    // Parent folders are created first, so a path deep in a new TempDir can be written directly.
    EnsureDir(ParentDir(path));
    FILE* f = OpenForWrite(path);
    if (!f) throw std::runtime_error("cannot write " + Narrow(path));
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

std::string ReadFile(const std::wstring& path) {
    std::string out;
    ReadFileAll(path, out);
    return out;
}

std::string LogText() {
    std::wstring p = LogPath();
    // An empty log path gives an empty string, without a read attempt.
    return p.empty() ? std::string() : ReadFile(p);
}

}  // namespace dkl::test
