/*
 * Implements the benchmark helpers: monotonic time, nearest-rank summaries, moving scratch files
 * to tmpfs, spawned children with bounded waits, CPU affinity, and environment facts from uname
 * and /proc. A Child comes only from Spawn, which opens the standard-error file and the optional
 * stdout pipe, hands them to support::Spawn and closes the parent's copies. WaitForText then reads
 * that pipe into `out`, and Wait or the destructor reaps the process once, leaving pid at -1 so it
 * is neither killed nor reaped again. ReapForked gives the same bounded reaping to a pid the
 * caller forked itself.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace bench {

std::int64_t NowNs() { return support::MonotonicNs(); }

void PlaceScratchInMemory() {
    struct statfs shm {};
    // TMPDIR changes only when /dev/shm is a tmpfs, and then it replaces any existing value.
    if (statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC) setenv("TMPDIR", "/dev/shm", 1);
}

Summary Summarize(std::vector<double> samples) {
    Summary summary;
    summary.count = samples.size();
    // An empty input gives count 0 and every other field 0.
    if (samples.empty()) return summary;
    std::sort(samples.begin(), samples.end());
    // Nearest rank is ceil(fraction × n), clamped to 1..n and 1-based: with n = 10, p25 is
    // ceil(2.5) = 3, so samples[2], and p99 is ceil(9.9) = 10, so samples[9], the maximum.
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

std::unique_ptr<Child> Child::Spawn(const Options& options, std::string& error) {
    int outPipe[2] = {-1, -1};
    // The pipe exists only when capturing, and O_CLOEXEC keeps its ends out of other programs.
    if (options.captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) {
        error = std::string("pipe2: ") + std::strerror(errno);
        return nullptr;
    }
    const int errFd = open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (errFd < 0) {
        error = "cannot open " + options.stderrPath + ": " + std::strerror(errno);
        if (options.captureStdout) {
            close(outPipe[0]);
            close(outPipe[1]);
        }
        return nullptr;
    }
    support::SpawnRequest request;
    request.argv = options.argv;
    request.environment = options.environment;
    request.stdoutFd = options.captureStdout ? outPipe[1] : -1;
    request.stderrFd = errFd;
    request.passFd = options.passFd;
    const pid_t pid = support::Spawn(request, error);
    // Once the child is spawned the parent drops its copies; if it kept the pipe's write end open,
    // reads would never see the end of output.
    close(errFd);
    if (options.captureStdout) close(outPipe[1]);
    if (pid < 0) {
        if (options.captureStdout) close(outPipe[0]);
        return nullptr;
    }
    auto child = std::unique_ptr<Child>(new Child());
    child->pid = pid;
    child->pidFd = support::PidFdOpen(pid);
    child->stdoutFd = options.captureStdout ? outPipe[0] : -1;
    return child;
}

Child::~Child() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        // Reap sets pid to -1 whatever it returns.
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
        // The remaining milliseconds are truncated, so a left of 0 still polls once with no wait.
        const std::int64_t left = (deadline - NowNs()) / 1000000;
        if (left < 0) return false;
        pollfd ready{stdoutFd, POLLIN, 0};
        const int rc = poll(&ready, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        // A timeout (0) or a poll error other than EINTR ends the wait with false.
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
    const bool byItself = support::Reap(pid, pidFd, timeoutMs, status, usage);
    // Clearing pid makes Running false and keeps the destructor from signalling a reused pid.
    pid = -1;
    return byItself;
}

bool Child::Wait(int timeoutMs, int* status, rusage* usage) {
    // A child that was already reaped returns false without waiting.
    if (pid <= 0) return false;
    return Reap(timeoutMs, status, usage);
}

bool ReapForked(pid_t pid, int timeoutMs, int* status) {
    const int pidFd = support::PidFdOpen(pid);
    const bool byItself = support::Reap(pid, pidFd, timeoutMs, status);
    // The pidfd is opened only for this one wait, so it is closed here.
    if (pidFd >= 0) close(pidFd);
    return byItself;
}

bool PinToCpu(pid_t pid, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(pid, sizeof one, &one) == 0;
}

bool AllowEveryCpu(pid_t pid) {
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int cpu = 0; cpu < OnlineCpus(); ++cpu) CPU_SET(cpu, &every);
    return sched_setaffinity(pid, sizeof every, &every) == 0;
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
    // The first three fields of /proc/loadavg are the 1-, 5- and 15-minute load averages.
    load >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace bench
