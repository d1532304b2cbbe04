/*
 * Starts tests/fakes/nginx_tree.py through SpawnHelper, with its standard input as a lifeline, and
 * parses its first output line. On "READY {json}" it keeps the base, root, CA and access-log
 * values; any other line leaves them empty, so ok() is false. The destructor closes the lifeline
 * and waits for the helper.
 */
#include "support/nginx_tree.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_helpers.h"
#include "util/files.h"

namespace dkl::test {

NginxTree::NginxTree(const std::wstring& tree, const std::string& prefix,
                     const std::string& extraArgs) {
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(DKL_SOURCE_DIR) + "/tests/fakes/nginx_tree.py",
                                     "--stdin-lifeline",
                                     "--tree",
                                     Narrow(tree),
                                     "--prefix",
                                     prefix};
    // Splits on single spaces and skips empty pieces, so "--a  --b" gives "--a" and "--b".
    size_t pos = 0;
    while (pos < extraArgs.size()) {
        size_t sp = extraArgs.find(' ', pos);
        if (sp == std::string::npos) sp = extraArgs.size();
        if (sp > pos) args.push_back(extraArgs.substr(pos, sp - pos));
        pos = sp + 1;
    }
    // Certificates and nginx start within seconds; a minute is the bound.
    const std::string line = SpawnHelper(std::move(args), pid_, lifeline_);
    // rfind at position 0 tests the prefix; substr(6) drops "READY ".
    if (line.rfind("READY ", 0) != 0) return;
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    auto j = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (j.is_discarded()) return;
    base_ = j.value("base", "");
    root_ = j.value("root", "");
    ca_ = j.value("ca", "");
    accessLog_ = j.value("access_log", "");
}

NginxTree::~NginxTree() {
    // Closing the lifeline stops nginx and removes the helper's folder.
    if (lifeline_ >= 0) close(lifeline_);
    if (pid_ > 0) {
        int st = 0;
        // Blocks until the helper exits after the lifeline is closed, and reaps it.
        waitpid(pid_, &st, 0);
    }
}

}  // namespace dkl::test
