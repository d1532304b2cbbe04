// A published update tree served over HTTPS by nginx on loopback
// (tests/fakes/nginx_tree.py), for the benchmark and tests that want a real
// web server instead of the Python fake.
#pragma once

#include <sys/types.h>

#include <string>

namespace dkl::test {

class NginxTree {
  public:
    // extraArgs: further options of nginx_tree.py, separated by spaces.
    NginxTree(const std::wstring& tree, const std::string& prefix = "/upd",
              const std::string& extraArgs = "");
    ~NginxTree();
    NginxTree(const NginxTree&) = delete;
    NginxTree& operator=(const NginxTree&) = delete;

    bool ok() const { return pid_ > 0 && !base_.empty(); }
    const std::string& base() const { return base_; }  // https://127.0.0.1:P/upd
    const std::string& root() const { return root_; }  // https://127.0.0.1:P
    const std::string& caFile() const { return ca_; }
    const std::string& accessLog() const { return accessLog_; }

  private:
    pid_t pid_ = -1;
    int lifeline_ = -1;
    std::string base_, root_, ca_, accessLog_;
};

}  // namespace dkl::test
