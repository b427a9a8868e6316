/*
 * Spawns test programs with their standard streams on pipes and collects their output and exit
 * status. Spawn makes the pipes close-on-exec, hands the child ends to support::Spawn and keeps
 * the parent ends. Pump polls stdout and stderr and appends what arrives to the out and err
 * buffers, closing a stream at end of file or on a read error. WaitFor drives Pump until a
 * predicate on those buffers holds, and Wait takes the closing of both streams as the sign that
 * the process has ended before reaping it; Run chains Spawn and Wait for a one-shot run.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "ErrnoText.h"
#include "Spawn.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> SplitWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

std::vector<std::string> ProgramCommand(const std::string& builtPath, const char* overrideVariable) {
    const char* override = std::getenv(overrideVariable);
    // An empty override counts as unset; a set one is split on whitespace and replaces both the
    // emulator prefix and the built path.
    if (override != nullptr && *override != '\0') return SplitWords(override);
    // With an emulator prefix its words come first and the program path is appended after them.
    std::vector<std::string> command = SplitWords(TEST_EMULATOR);
    command.push_back(builtPath);
    return command;
}

std::vector<std::string> DiagnosticsCliCommand() { return ProgramCommand(DIAGNOSTICSCLI_PATH, "DIAGNOSTICSCLI_CMD"); }

std::vector<std::string> DevicesimCommand() { return ProgramCommand(DEVICESIM_PATH, "DEVICESIM_CMD"); }

int TimeFactor() {
    const char* factor = std::getenv("TEST_TIME_FACTOR");
    const long value = factor != nullptr ? std::strtol(factor, nullptr, 10) : 0;
    // Values that do not parse, are not positive or do not fit an int fall back: 1 natively, 4
    // under an emulator.
    if (value > 0 && value <= std::numeric_limits<int>::max()) return static_cast<int>(value);
    return std::string(TEST_EMULATOR).empty() ? 1 : 4;
}

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const Options& options) {
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // The stdin pipe is made only when pipeStdin is set; otherwise inPipe stays -1 and the child
    // is given -1 for stdin.
    if ((options.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << errno_text::Describe(errno);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            if (fd >= 0) close(fd);
        }
        return nullptr;
    }
    support::SpawnRequest request;
    request.argv = options.argv;
    request.environment = options.environment;
    request.stdinFd = inPipe[0];
    request.stdoutFd = outPipe[1];
    request.stderrFd = errPipe[1];
    request.runAsUser = options.runAsUser;
    request.maxOpenFiles = options.maxOpenFiles;
    request.maxAddressSpace = options.maxAddressSpace;
    std::string error;
    const pid_t pid = support::Spawn(request, error);
    // The parent closes the child's ends so its read ends reach end of file once the child and its
    // descendants close theirs.
    for (int fd : {inPipe[0], outPipe[1], errPipe[1]}) {
        if (fd >= 0) close(fd);
    }
    if (pid < 0) {
        ADD_FAILURE() << error;
        for (int fd : {inPipe[1], outPipe[0], errPipe[0]}) {
            if (fd >= 0) close(fd);
        }
        return nullptr;
    }
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    child->pid = pid;
    child->stdinFd = inPipe[1];
    child->stdoutFd = outPipe[0];
    child->stderrFd = errPipe[0];
    return child;
}

ChildProcess::~ChildProcess() {
    // A child still running when the object is destroyed is killed before it is reaped.
    if (pid > 0) Reap(true);
    CloseFd(stdinFd);
    CloseFd(stdoutFd);
    CloseFd(stderrFd);
}

bool ChildProcess::WriteStdin(const std::string& text) { return support::WriteAll(stdinFd, text); }

void ChildProcess::CloseStdin() { CloseFd(stdinFd); }

void ChildProcess::CloseStdout() { CloseFd(stdoutFd); }

void ChildProcess::CloseStderr() { CloseFd(stderrFd); }

bool ChildProcess::Signal(int signo) { return pid > 0 && kill(pid, signo) == 0; }

void ChildProcess::Pump(milliseconds timeout) {
    pollfd fds[2] = {{stdoutFd, POLLIN, 0}, {stderrFd, POLLIN, 0}};
    if (stdoutFd < 0 && stderrFd < 0) return;
    const int ready = poll(fds, 2, static_cast<int>(timeout.count()));
    if (ready <= 0) return;
    int* fdsOwned[2] = {&stdoutFd, &stderrFd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
        // A hang-up also sets revents; the read then returns 0 and the stream is closed.
        if (fds[i].revents == 0) continue;
        char buffer[65536];
        const ssize_t n = read(*fdsOwned[i], buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            CloseFd(*fdsOwned[i]);
        }
    }
}

bool ChildProcess::WaitFor(const std::function<bool(const std::string&, const std::string&)>& done,
                           milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done(out, err)) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        // The predicate is checked before the deadline, so one that already holds returns true
        // even with a zero timeout.
        if (left.count() <= 0) return false;
        // With both streams closed no more output can arrive, so the answer rests on what was
        // collected.
        if (stdoutFd < 0 && stderrFd < 0) return done(out, err);
        Pump(left);
    }
    return true;
}

bool ChildProcess::WaitForStdout(const std::string& text, milliseconds timeout) {
    return WaitFor([&](const std::string& o, const std::string&) { return o.find(text) != std::string::npos; },
                   timeout);
}

bool ChildProcess::WaitForStderr(const std::string& text, milliseconds timeout) {
    return WaitFor([&](const std::string&, const std::string& e) { return e.find(text) != std::string::npos; },
                   timeout);
}

bool ChildProcess::Wait(milliseconds timeout) {
    if (pid <= 0) return true;
    // The streams close when the process ends; then reaping cannot block.
    const bool closed =
        WaitFor([this](const std::string&, const std::string&) { return stdoutFd < 0 && stderrFd < 0; }, timeout);
    // Streams still open at the timeout mean the process may be running, so it is killed before
    // being reaped.
    Reap(!closed);
    return closed;
}

void ChildProcess::Reap(bool killFirst) {
    // Its streams have closed unless `killFirst`: it is ending, and the
    // wait for it is short.
    constexpr int kEndingMs = 10000;
    (void)support::Reap(pid, -1, killFirst ? 0 : kEndingMs, &exitStatus);
    // Clearing pid keeps Wait and the destructor from reaping the same process again.
    pid = -1;
}

RunResult Run(const ChildProcess::Options& options, milliseconds timeout) {
    RunResult result;
    const auto start = Clock::now();
    auto child = ChildProcess::Spawn(options);
    // A failed spawn returns the result with its default values.
    if (!child) return result;
    result.finished = child->Wait(timeout);
    // Elapsed time includes the spawn as well as the wait.
    result.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    result.status = child->ExitStatus();
    result.out = child->Stdout();
    result.err = child->Stderr();
    return result;
}

}  // namespace testsupport
