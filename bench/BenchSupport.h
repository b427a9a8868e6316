// Shared by the benchmark programs: monotonic time, percentiles, a scratch
// directory, and child processes whose every wait is bounded and which are
// always reaped.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Spawn.h"
#include "TempDir.h"

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: comparable across processes.
std::int64_t NowNs();

struct Summary {
    std::size_t count = 0;
    double p25 = 0;
    double p50 = 0;
    double p75 = 0;
    double p99 = 0;
    double max = 0;
    double mean = 0;
};
// Nearest-rank percentiles of `samples` (any unit).
Summary Summarize(std::vector<double> samples);

// Sends every later TempDir to /dev/shm when that is a tmpfs, as the
// platform's runtime directory (/run/vivu, $XDG_RUNTIME_DIR/vivu) is on
// every device and desktop. On a disk file system each socket a program
// binds there, and each truncating write to a simulated sysfs attribute,
// waits on the journal (ext4: about 250 µs for a write; about a quarter of
// a millisecond of CPU to create and remove an endpoint's socket), which
// drowns what the programs themselves cost. Called first in main, before
// anything asks for the temporary directory (GLib reads it once).
void PlaceScratchInMemory();

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir : public support::TempDir {
public:
    TempDir() : support::TempDir("diagbench") {}
};

// A spawned program (posix_spawn). Standard input is /dev/null, standard
// output a pipe the caller reads (or /dev/null), standard error a file.
// The destructor kills and reaps a process that is still running.
class Child {
public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> environment;  // NAME=VALUE added to ours
        bool captureStdout = true;
        std::string stderrPath = "/dev/null";
        int passFd = -1;  // becomes the child's descriptor 3
    };

    // Null with `error` set when the program cannot be started.
    static std::unique_ptr<Child> Spawn(const Options& options, std::string& error);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid; }
    int StdoutFd() const { return stdoutFd; }
    bool Signal(int signo) const;

    // Reads standard output until `text` occurs after everything an earlier
    // call consumed, at most `timeoutMs`. On success `whenNs` is the moment
    // the read that completed the text returned.
    bool WaitForText(const std::string& text, int timeoutMs, std::int64_t* whenNs = nullptr);
    const std::string& Output() const { return out; }

    // Waits at most `timeoutMs` for the process to end and reaps it; on
    // timeout kills it (SIGKILL), reaps it and returns false. `status` is the
    // exit status or 128+N for signal N.
    bool Wait(int timeoutMs, int* status = nullptr, rusage* usage = nullptr);
    bool Running() const { return pid > 0; }

private:
    Child() = default;
    bool Reap(int timeoutMs, int* status, rusage* usage);

    pid_t pid = -1;
    int pidFd = -1;
    int stdoutFd = -1;
    std::string out;
    std::size_t consumed = 0;
    std::vector<std::pair<std::size_t, std::int64_t>> chunks;  // end offset, read time
};

// Waits for a forked process by pid: at most `timeoutMs`, then SIGKILL and
// a further bounded wait. True when it exited by itself.
bool ReapForked(pid_t pid, int timeoutMs, int* status = nullptr);

// Lets `pid` (0: this process) run on CPU `cpu` only.
bool PinToCpu(pid_t pid, int cpu);
// Lets `pid` (0: this process) run on every online CPU again.
bool AllowEveryCpu(pid_t pid);

// Environment facts for the report.
std::string Kernel();
std::string CpuModel();
int OnlineCpus();
std::string LoadAverage();

}  // namespace bench
