// Starting a program with the standard streams the caller chose, and
// reaping it within a deadline.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace support {

struct SpawnRequest {
    std::vector<std::string> argv;         // argv[0] is looked up in PATH
    std::vector<std::string> environment;  // NAME=VALUE, added to ours (replacing a NAME we have)
    // The child's standard streams; -1 is /dev/null.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    int passFd = -1;  // when set, becomes the child's descriptor 3
    // Applied in the child just before exec, when not negative: the user
    // (and group) it runs as, supplementary groups dropped; its
    // RLIMIT_NOFILE and its RLIMIT_AS in bytes (soft and hard). A child
    // that cannot apply them exits with status 126.
    long runAsUser = -1;
    long maxOpenFiles = -1;
    long maxAddressSpace = -1;
};

// Our environment with NAME=VALUE `added` (replacing a setting of the
// same name).
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& added);
// execve's view of `words`: pointers into them, then a null one.
std::vector<char*> Pointers(const std::vector<std::string>& words);

// Starts the program with its signal mask empty and SIGINT, SIGPIPE and
// SIGTERM at their default actions, whatever ours are. The pid, or -1 with
// `error` saying why.
pid_t Spawn(const SpawnRequest& request, std::string& error);

// A pidfd for `pid`, or -1 where the kernel has none.
int PidFdOpen(pid_t pid);

// Waits until `pid` has ended, at most `timeoutMs`, without reaping it;
// true when it has. `pidFd` may be -1.
bool WaitEnded(pid_t pid, int pidFd, int timeoutMs);

// Reaps `pid`: waits at most `timeoutMs` for it to end, else kills it
// (SIGKILL) and waits a little longer. `status` is the exit status or 128+N
// for signal N. True when it ended by itself.
bool Reap(pid_t pid, int pidFd, int timeoutMs, int* status = nullptr, rusage* usage = nullptr);

// Writes all of `text` to `fd` (a child's standard input, a terminal);
// false when a write failed.
bool WriteAll(int fd, const std::string& text);

// CLOCK_MONOTONIC in nanoseconds: comparable across processes.
std::int64_t MonotonicNs();

}  // namespace support
