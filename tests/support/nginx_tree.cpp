#include "support/nginx_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "util/files.h"

extern char** environ;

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
    size_t pos = 0;
    while (pos < extraArgs.size()) {
        size_t sp = extraArgs.find(' ', pos);
        if (sp == std::string::npos) sp = extraArgs.size();
        if (sp > pos) args.push_back(extraArgs.substr(pos, sp - pos));
        pos = sp + 1;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    lifeline_ = in[1];
    if (rc != 0) {
        close(out[0]);
        return;
    }
    pid_ = pid;
    // Certificates and nginx start within seconds; a minute is the bound.
    std::string line;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) break;
        char c;
        if (read(out[0], &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    close(out[0]);
    if (line.rfind("READY ", 0) != 0) return;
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
        waitpid(pid_, &st, 0);
    }
}

}  // namespace dkl::test
