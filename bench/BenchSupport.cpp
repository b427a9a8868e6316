#include "BenchSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

extern char** environ;

namespace bench {

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

int PidFdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits until `pid` has ended, at most `timeoutMs`; true when it has.
bool WaitEnded(pid_t pid, int pidFd, int timeoutMs) {
    if (pidFd >= 0) {
        pollfd ready{pidFd, POLLIN, 0};
        const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1000000;
        for (;;) {
            const std::int64_t left = (deadline - NowNs()) / 1000000;
            const int rc = poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
            if (rc > 0) return true;
            if (rc == 0) return false;
            if (errno != EINTR) break;
        }
    }
    // No pidfd: poll the process state every millisecond.
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1000000;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        if (NowNs() >= deadline) return false;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

int DecodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Summary Summarize(std::vector<double> samples) {
    Summary summary;
    summary.count = samples.size();
    if (samples.empty()) return summary;
    std::sort(samples.begin(), samples.end());
    auto rank = [&](double fraction) {
        std::size_t index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
        index = std::min(std::max<std::size_t>(index, 1), samples.size());
        return samples[index - 1];
    };
    summary.p25 = rank(0.25);
    summary.p50 = rank(0.50);
    summary.p75 = rank(0.75);
    summary.p99 = rank(0.99);
    summary.max = samples.back();
    double sum = 0;
    for (double value : samples) sum += value;
    summary.mean = sum / static_cast<double>(samples.size());
    return summary;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/diagbench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path = buffer.data();
}

TempDir::~TempDir() {
    if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::unique_ptr<Child> Child::Spawn(const Options& options, std::string& error) {
    if (options.argv.empty()) {
        error = "no program";
        return nullptr;
    }
    int outPipe[2] = {-1, -1};
    if (options.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) {
        error = std::string("pipe2: ") + std::strerror(errno);
        return nullptr;
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    for (const std::string& added : options.environment) {
        const std::string key = added.substr(0, added.find('=') + 1);
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                                         [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; }),
                          environment.end());
        environment.push_back(added);
    }
    std::vector<char*> argv;
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.captureStdout) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (options.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.passFd, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (options.captureStdout) close(outPipe[1]);
    if (rc != 0) {
        if (options.captureStdout) close(outPipe[0]);
        error = "cannot start " + options.argv[0] + ": " + std::strerror(rc);
        return nullptr;
    }
    auto child = std::unique_ptr<Child>(new Child());
    child->pid = pid;
    child->pidFd = PidFdOpen(pid);
    child->stdoutFd = options.captureStdout ? outPipe[0] : -1;
    return child;
}

Child::~Child() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        Reap(5000, nullptr, nullptr);
    }
    if (stdoutFd >= 0) close(stdoutFd);
    if (pidFd >= 0) close(pidFd);
}

bool Child::Signal(int signo) const { return pid > 0 && kill(pid, signo) == 0; }

bool Child::WaitForText(const std::string& text, int timeoutMs, std::int64_t* whenNs) {
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1000000;
    auto found = [&]() {
        const std::size_t at = out.find(text, consumed);
        if (at == std::string::npos) return false;
        const std::size_t end = at + text.size();
        consumed = end;
        if (whenNs != nullptr) {
            *whenNs = chunks.empty() ? NowNs() : chunks.back().second;
            for (const auto& chunk : chunks) {
                if (chunk.first >= end) {
                    *whenNs = chunk.second;
                    break;
                }
            }
        }
        // Older chunks can no longer hold the end of a later match.
        chunks.erase(std::remove_if(chunks.begin(), chunks.end(),
                                    [&](const std::pair<std::size_t, std::int64_t>& c) { return c.first < end; }),
                     chunks.end());
        return true;
    };
    if (found()) return true;
    if (stdoutFd < 0) return false;
    char buffer[65536];
    for (;;) {
        const std::int64_t left = (deadline - NowNs()) / 1000000;
        if (left < 0) return false;
        pollfd ready{stdoutFd, POLLIN, 0};
        const int rc = poll(&ready, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        const ssize_t n = read(stdoutFd, buffer, sizeof buffer);
        const std::int64_t now = NowNs();
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // end of output
        out.append(buffer, static_cast<std::size_t>(n));
        chunks.emplace_back(out.size(), now);
        if (found()) return true;
    }
}

bool Child::Reap(int timeoutMs, int* status, rusage* usage) {
    bool byItself = WaitEnded(pid, pidFd, timeoutMs);
    if (!byItself) {
        kill(pid, SIGKILL);
        WaitEnded(pid, pidFd, 5000);
    }
    int raw = 0;
    rusage ignored{};
    const pid_t reaped = wait4(pid, &raw, WNOHANG, usage != nullptr ? usage : &ignored);
    if (reaped == pid) {
        if (status != nullptr) *status = DecodeStatus(raw);
        pid = -1;
    }
    return byItself && reaped > 0;
}

bool Child::Wait(int timeoutMs, int* status, rusage* usage) {
    if (pid <= 0) return false;
    return Reap(timeoutMs, status, usage);
}

bool ReapForked(pid_t pid, int timeoutMs, int* status) {
    const int pidFd = PidFdOpen(pid);
    bool byItself = WaitEnded(pid, pidFd, timeoutMs);
    if (!byItself) {
        kill(pid, SIGKILL);
        WaitEnded(pid, pidFd, 5000);
    }
    if (pidFd >= 0) close(pidFd);
    int raw = 0;
    const pid_t reaped = waitpid(pid, &raw, WNOHANG);
    if (reaped == pid && status != nullptr) *status = DecodeStatus(raw);
    return byItself && reaped == pid;
}

bool PinToCpu(pid_t pid, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(pid, sizeof one, &one) == 0;
}

std::string Kernel() {
    utsname name{};
    if (uname(&name) != 0) return "unknown";
    return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

std::string CpuModel() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.compare(0, 10, "model name") == 0) {
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    return "unknown";
}

int OnlineCpus() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

std::string LoadAverage() {
    std::ifstream load("/proc/loadavg");
    std::string a, b, c;
    load >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace bench
