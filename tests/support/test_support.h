// Helpers shared by the tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace dkl::test {

// A fresh folder under the system temporary folder, removed with its
// contents when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::wstring& path() const { return path_; }
    std::string narrow() const;
    // path()/rel
    std::wstring operator/(const std::wstring& rel) const;

  private:
    std::wstring path_;
};

// Platform part: a new private folder under the temporary folder (throws
// when none can be made), and stdio on a wide path.
std::wstring MakeTempDir();
std::FILE* OpenForWrite(const std::wstring& path);
// A file of the given size that takes (almost) no disk: its whole size in
// memory is what a reader must refuse. Throws when it cannot be made.
void MakeSparseFile(const std::wstring& path, uint64_t size);

// Sets (or removes) an environment variable of this process.
void SetEnv(const char* name, const char* value);
void UnsetEnv(const char* name);

// Writes a file with plain stdio (tests only), creating parent folders.
void WriteFile(const std::wstring& path, const std::string& data);
std::string ReadFile(const std::wstring& path);

// Lines of the current log file (empty when there is none).
std::string LogText();

}  // namespace dkl::test
