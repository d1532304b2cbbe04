// Real child processes for the game copy, route and update tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dkl::test {

// Starts program with args (no shell); argv0 replaces the program path as
// the first argument when not empty. Returns the pid, or -1.
pid_t SpawnChild(const std::string& program, const std::vector<std::string>& args,
                 const std::string& argv0 = "");
// Starts a helper program (args[0] is its path; no shell) whose standard
// input is a pipe this process keeps open: the helper ends when lifeline is
// closed. Returns the first line the helper writes on standard output,
// waiting at most timeoutMs; empty when none came. pid is -1 when it could
// not start.
std::string SpawnHelper(std::vector<std::string> args, pid_t& pid, int& lifeline,
                        int timeoutMs = 60000);
// Waits until the process shows argv0 as the first word of its command line
// (it has exec'd the program). False when it did not within timeoutMs.
bool WaitForArgv0(pid_t pid, const std::string& argv0, int timeoutMs = 20000);
// Waits until the child has ended without reaping it (so the code under test
// can). False when it did not end within timeoutMs.
bool WaitEndedNoReap(pid_t pid, int timeoutMs = 20000);
// Waits until no process with this pid exists (reaping it if it is our
// child). False when it still runs after timeoutMs.
bool WaitGone(pid_t pid, int timeoutMs = 20000);
// Ends a child with SIGKILL and reaps it (cleanup).
void KillChild(pid_t pid);
// Copies a file and makes the copy executable.
void CopyExecutable(const std::wstring& src, const std::wstring& dst);
// Writes a file and makes it executable.
void WriteExecutable(const std::wstring& path, const std::string& content);
// Waits until the file exists with at least minLines lines; its text.
std::string WaitForLines(const std::wstring& path, size_t minLines, int timeoutMs = 20000);

}  // namespace dkl::test
