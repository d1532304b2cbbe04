// The fake game client in tests: installing it into a copy, reading what
// it recorded, a private X server for the tests that drive its window, and
// environment switches that its process inherits.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/xvfb_display.h"

namespace dkl::test {

// Path of the built dkl_fake_client.
std::string FakeClientExe();
// Copies the fake client into the copy folder under the client's name.
void InstallFakeClient(const std::wstring& copyDir, const std::string& name = "Client.exe");
// Lines of fake_client.txt in the copy folder.
std::vector<std::string> FakeClientEvents(const std::wstring& copyDir);
// The first recorded line that starts with prefix, waiting up to timeoutMs
// for it; empty when it never came.
std::string WaitFakeClientEvent(const std::wstring& copyDir, const std::string& prefix,
                                int timeoutMs = 30000);
// Value of key in an event line "<event> key=value key=value" (a value
// runs to the next " <key>=" or the end).
std::string EventValue(const std::string& line, const std::string& key);
// Ends a client process the code under test started (and reaps it).
void StopClient(pid_t pid);

// Sets (or with nullopt removes) an environment variable for the life of
// the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Always a private Xvfb, even when a desktop is around: these tests move
// the pointer, type and change the keyboard map.
class PrivateDisplay {
  public:
    PrivateDisplay();
    bool ok() const { return display_ && display_->ok(); }
    std::string error() const { return display_ ? display_->error() : "no display"; }

  private:
    ScopedEnv noDisplay_;
    std::unique_ptr<XDisplay> display_;
};

}  // namespace dkl::test
