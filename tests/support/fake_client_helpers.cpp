/*
 * Helpers for tests that run the fake client: they locate and copy its binary, poll the
 * fake_client.txt log it writes in the copy folder, pull key=value fields out of those lines, and
 * scope environment changes.
 */
#include "support/fake_client_helpers.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/process_helpers.h"
#include "support/test_support.h"
#include "util/files.h"

namespace dkl::test {

std::string FakeClientExe() {
    return std::string(DKL_BINARY_DIR) + "/tests/fakes/dkl_fake_client";
}

void InstallFakeClient(const std::wstring& copyDir, const std::string& name) {
    CopyExecutable(Widen(FakeClientExe()), JoinPath(copyDir, Widen(name)));
}

std::vector<std::string> FakeClientEvents(const std::wstring& copyDir) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(JoinPath(copyDir, L"fake_client.txt")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string WaitFakeClientEvent(const std::wstring& copyDir, const std::string& prefix,
                                int timeoutMs) {
    // Polls every 50 ms and rereads the whole file each time; with the default 30000 ms that is at
    // most 601 reads, and a match found on the last read still counts.
    for (int waited = 0;; waited += 50) {
        for (const auto& line : FakeClientEvents(copyDir))
            if (line.compare(0, prefix.size(), prefix) == 0) return line;
        if (waited >= timeoutMs) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string EventValue(const std::string& line, const std::string& key) {
    // The leading space keeps key "id" from matching inside "pid=".
    std::string tag = " " + key + "=";
    size_t p = line.find(tag);
    if (p == std::string::npos) return {};
    p += tag.size();
    // The value ends where the next " <word>=" begins.
    size_t end = p;
    // With line "start pid=12 args=a b cwd=/x" and key "args": after the space following "a", the
    // next space comes before any '=', so the scan goes on. The space before "cwd=" has an '='
    // with no space in between, so the value is "a b".
    while (true) {
        size_t sp = line.find(' ', end);
        if (sp == std::string::npos) return line.substr(p);
        size_t eq = line.find('=', sp + 1);
        size_t nextSp = line.find(' ', sp + 1);
        if (eq != std::string::npos && (nextSp == std::string::npos || eq < nextSp))
            return line.substr(p, sp - p);
        end = sp + 1;
    }
}

void StopClient(pid_t pid) {
    KillChild(pid);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is captured before anything changes, so the destructor can restore it, or
    // unset the name when it was absent.
    if (const char* v = getenv(name)) old_ = v;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// noDisplay_ is built before display_ (member order), so XDisplay is created with DISPLAY unset;
// DISPLAY comes back only after display_ has been destroyed.
PrivateDisplay::PrivateDisplay() : noDisplay_("DISPLAY", std::nullopt) {
    display_ = std::make_unique<XDisplay>();
}

}  // namespace dkl::test
