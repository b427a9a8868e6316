// A spawned program whose standard streams the test holds. Every wait has a
// deadline; the destructor kills and reaps a process that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

using std::chrono::milliseconds;

// The command that runs a built program: the emulator words (cross builds)
// and the binary, or the override in environment variable `overrideVariable`
// (space-separated words) when it is set.
std::vector<std::string> ProgramCommand(const std::string& builtPath, const char* overrideVariable);
std::vector<std::string> DiagnosticsCliCommand();
std::vector<std::string> DevicesimCommand();

// Our environment with NAME=VALUE `added` (replacing a setting of the same name).
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added);
// execve's view of `words`: pointers into them, then a null one.
std::vector<char*> ExecVector(const std::vector<std::string>& words);

// Extra time factor for slow runs (emulation, valgrind): $TEST_TIME_FACTOR, default 1.
int TimeFactor();
inline milliseconds Scaled(milliseconds span) { return span * TimeFactor(); }

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> environment;  // NAME=VALUE added to ours
        bool pipeStdin = false;                // else standard input is /dev/null
        // Applied in the child just before exec, when not negative: the
        // user (and group) it runs as, supplementary groups dropped; and its
        // RLIMIT_NOFILE (soft and hard). A child that cannot apply them
        // exits with status 126.
        long runAsUser = -1;
        long maxOpenFiles = -1;
    };

    // Starts the program; null (with a test failure recorded) when it cannot.
    static std::unique_ptr<ChildProcess> Spawn(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const { return pid; }
    bool WriteStdin(const std::string& text);
    void CloseStdin();
    // Closes our end of its standard output, as a reader that went away.
    void CloseStdout();
    void CloseStderr();
    bool Signal(int signo);

    // Reads output until `done(stdout, stderr)` holds or the timeout runs out.
    bool WaitFor(const std::function<bool(const std::string&, const std::string&)>& done, milliseconds timeout);
    bool WaitForStdout(const std::string& text, milliseconds timeout);
    bool WaitForStderr(const std::string& text, milliseconds timeout);

    // Waits for the process to end (its streams closed and reaped). False on
    // timeout, after which the process is killed and reaped.
    bool Wait(milliseconds timeout);
    // Exit status, or 128+N when signal N killed it; -1 before Wait.
    int ExitStatus() const { return exitStatus; }

    // Both of its output streams have ended (it exited, or closed them).
    bool OutputClosed() const { return stdoutFd < 0 && stderrFd < 0; }
    const std::string& Stdout() const { return out; }
    const std::string& Stderr() const { return err; }

private:
    ChildProcess() = default;
    // Reads what is there; waits at most `timeout` for something.
    void Pump(milliseconds timeout);
    void Reap(bool kill);

    pid_t pid = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end; the result holds its output and status.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    milliseconds elapsed{0};
    bool finished = false;
};
RunResult Run(const ChildProcess::Options& options, milliseconds timeout);

}  // namespace testsupport
