#include "ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "ErrnoText.h"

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
    if (override != nullptr && *override != '\0') return SplitWords(override);
    std::vector<std::string> command = SplitWords(TEST_EMULATOR);
    command.push_back(builtPath);
    return command;
}

std::vector<std::string> DiagnosticsCliCommand() { return ProgramCommand(DIAGNOSTICSCLI_PATH, "DIAGNOSTICSCLI_CMD"); }

std::vector<std::string> DevicesimCommand() { return ProgramCommand(DEVICESIM_PATH, "DEVICESIM_CMD"); }

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    for (const std::string& setting : added) {
        const std::string key = setting.substr(0, setting.find('=') + 1);
        for (auto it = environment.begin(); it != environment.end();) {
            it = it->compare(0, key.size(), key) == 0 ? environment.erase(it) : it + 1;
        }
        environment.push_back(setting);
    }
    return environment;
}

std::vector<char*> ExecVector(const std::vector<std::string>& words) {
    std::vector<char*> vector;
    vector.reserve(words.size() + 1);
    for (const std::string& word : words) vector.push_back(const_cast<char*>(word.c_str()));
    vector.push_back(nullptr);
    return vector;
}

int TimeFactor() {
    const char* factor = std::getenv("TEST_TIME_FACTOR");
    const long value = factor != nullptr ? std::strtol(factor, nullptr, 10) : 0;
    if (value > 0 && value <= std::numeric_limits<int>::max()) return static_cast<int>(value);
    return std::string(TEST_EMULATOR).empty() ? 1 : 4;
}

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const Options& options) {
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if ((options.pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << errno_text::Describe(errno);
        return nullptr;
    }
    const std::vector<std::string> environment = EnvironmentWith(options.environment);
    std::vector<char*> argv = ExecVector(options.argv);
    std::vector<char*> envp = ExecVector(environment);

    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << errno_text::Describe(errno);
        return nullptr;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        int devNull = -1;
        if (options.pipeStdin) {
            dup2(inPipe[0], STDIN_FILENO);
        } else if ((devNull = open("/dev/null", O_RDONLY)) >= 0) {
            dup2(devNull, STDIN_FILENO);
            if (devNull != STDIN_FILENO) close(devNull);  // the program gets only its three streams
        }
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        (void)signal(SIGINT, SIG_DFL);
        (void)signal(SIGPIPE, SIG_DFL);
        if (options.maxOpenFiles >= 0) {
            const rlimit files{static_cast<rlim_t>(options.maxOpenFiles), static_cast<rlim_t>(options.maxOpenFiles)};
            if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
        }
        if (options.runAsUser >= 0) {
            const auto id = static_cast<uid_t>(options.runAsUser);
            if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 || setuid(id) != 0) _exit(126);
        }
        execvpe(argv[0], argv.data(), envp.data());  // PATH lookup for wrapper commands
        _exit(127);
    }
    auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
    child->pid = pid;
    if (options.pipeStdin) {
        close(inPipe[0]);
        child->stdinFd = inPipe[1];
    }
    close(outPipe[1]);
    close(errPipe[1]);
    child->stdoutFd = outPipe[0];
    child->stderrFd = errPipe[0];
    return child;
}

ChildProcess::~ChildProcess() {
    if (pid > 0) Reap(true);
    CloseFd(stdinFd);
    CloseFd(stdoutFd);
    CloseFd(stderrFd);
}

bool ChildProcess::WriteStdin(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(stdinFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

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
        if (left.count() <= 0) return false;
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
    Reap(!closed);
    return closed;
}

void ChildProcess::Reap(bool killFirst) {
    if (killFirst) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid = -1;
}

RunResult Run(const ChildProcess::Options& options, milliseconds timeout) {
    RunResult result;
    const auto start = Clock::now();
    auto child = ChildProcess::Spawn(options);
    if (!child) return result;
    result.finished = child->Wait(timeout);
    result.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    result.status = child->ExitStatus();
    result.out = child->Stdout();
    result.err = child->Stderr();
    return result;
}

}  // namespace testsupport
