// A display for tests that open windows: the current DISPLAY when one is
// set, otherwise a private Xvfb server started for the life of the object.
#pragma once

#include <sys/types.h>

#include <string>

namespace dkl::test {

class XDisplay {
  public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // False when no display could be had (then error() says why).
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

  private:
    // Starts one server and checks that it answers. False: error_ says why.
    bool Start();

    bool ok_ = false;
    pid_t pid_ = -1;
    std::string name_;
    std::string error_;
    std::string oldDisplay_;
    bool hadDisplay_ = false;
};

}  // namespace dkl::test
