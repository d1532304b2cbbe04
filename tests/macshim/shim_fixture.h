// Shared pieces of the dkx87 tests: a clean environment for the shim's
// variables, a temporary folder, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dkx87test {

// Clears every variable the shim or the fake sidecar reads, and puts the old
// values back afterwards.
class ShimTest : public ::testing::Test {
  protected:
    ShimTest();
    ~ShimTest() override;

    static void Set(const char* name, const std::string& value);
    static void Unset(const char* name);
    static std::optional<std::string> Get(const char* name);

    // A fresh folder for this test, removed afterwards.
    const std::string& Dir() const { return dir_; }
    std::string PathIn(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
    std::string dir_;
};

// The handshake messages, written out by hand from their tables: the request
// with the fake kernel's port names, and a reply naming the ranges
// 0x140001000 + 0x2000 and 0x7ff812345000 + 0x40.
std::vector<uint8_t> GoldenRequest();
std::vector<uint8_t> GoldenReply();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, int mode = 0644);
// A copy of the fake sidecar program at path (so that a test may change it).
void CopyFakeSidecar(const std::string& path);

}  // namespace dkx87test
