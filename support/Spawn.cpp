/*
 * Starts a child program by one of two routes, then waits for it and reaps it. Spawn merges the
 * environment and builds null-terminated pointer arrays. It uses posix_spawnp unless a user or a
 * resource limit is asked for, in which case fork and execvpe let the child apply them first.
 * Either route gives the child the chosen streams, descriptor 3 when passFd is set, an empty
 * signal mask, and default SIGINT, SIGPIPE and SIGTERM. WaitEnded watches a pidfd or polls waitid
 * without reaping, and Reap builds on it, killing the child on timeout.
 */
#include "Spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ErrnoText.h"

namespace support {

namespace {

// These are reset to their defaults in the child because an ignored disposition survives exec;
// without this, a child of a process that ignores SIGINT or SIGPIPE would ignore them too.
void SignalsTheChildStartsWith(sigset_t& defaults) {
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
}

// A negative descriptor gives the child /dev/null, opened with nullMode, in place of the stream,
// so it never shares ours by default.
void AddStream(posix_spawn_file_actions_t& actions, int fd, int target, int nullMode) {
    if (fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullMode, 0);
    }
}

// posix_spawn: no copy of our address space, the cheaper start the
// benchmarks measure against their floors.
pid_t SpawnDirectly(const SpawnRequest& request, char* const* argv, char* const* envp, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    AddStream(actions, request.stdinFd, STDIN_FILENO, O_RDONLY);
    AddStream(actions, request.stdoutFd, STDOUT_FILENO, O_WRONLY);
    AddStream(actions, request.stderrFd, STDERR_FILENO, O_WRONLY);
    if (request.passFd >= 0) posix_spawn_file_actions_adddup2(&actions, request.passFd, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    SignalsTheChildStartsWith(defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence rc is what gets
    // described; the actions and attributes are destroyed on both outcomes.
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        error = "cannot start " + request.argv[0] + ": " + errno_text::Describe(rc);
        return -1;
    }
    return pid;
}

// This is the fork route's counterpart of AddStream. If open returns the target number itself
// because that descriptor was closed, it is left in place as the stream.
void MoveTo(int fd, int target, int nullMode) {
    if (fd >= 0) {
        dup2(fd, target);
        return;
    }
    const int devNull = open("/dev/null", nullMode);
    if (devNull >= 0 && devNull != target) {
        dup2(devNull, target);
        close(devNull);  // the program gets only the descriptors it was given
    }
}

// fork and exec, for what posix_spawn cannot do between them: another
// user, a descriptor limit.
pid_t SpawnWithLimits(const SpawnRequest& request, char* const* argv, char* const* envp, std::string& error) {
    const pid_t pid = fork();
    if (pid < 0) {
        error = "fork: " + errno_text::Describe(errno);
        return -1;
    }
    if (pid > 0) return pid;
    // Only async-signal-safe calls between fork and exec.
    MoveTo(request.stdinFd, STDIN_FILENO, O_RDONLY);
    MoveTo(request.stdoutFd, STDOUT_FILENO, O_WRONLY);
    MoveTo(request.stderrFd, STDERR_FILENO, O_WRONLY);
    if (request.passFd >= 0) dup2(request.passFd, 3);
    sigset_t none;
    sigemptyset(&none);
    // The mask is cleared for the same reason as in SpawnDirectly: a blocked mask would also
    // survive exec.
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    (void)signal(SIGINT, SIG_DFL);
    (void)signal(SIGPIPE, SIG_DFL);
    (void)signal(SIGTERM, SIG_DFL);
    // Limits are set before the user change, since raising a hard limit needs privilege the new
    // user may lack; every setup failure exits with 126, distinct from exec's 127.
    if (request.maxOpenFiles >= 0) {
        const rlimit files{static_cast<rlim_t>(request.maxOpenFiles), static_cast<rlim_t>(request.maxOpenFiles)};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    }
    if (request.maxAddressSpace >= 0) {
        const auto bytes = static_cast<rlim_t>(request.maxAddressSpace);
        const rlimit space{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &space) != 0) _exit(126);
    }
    if (request.runAsUser >= 0) {
        const auto id = static_cast<uid_t>(request.runAsUser);
        // Groups are changed first, while the process may still change them, and setuid comes last
        // because it drops that ability. The group id is the same number as the user id.
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 || setuid(id) != 0) _exit(126);
    }
    execvpe(argv[0], argv, envp);
    _exit(127);
}

// For example, an exit with 3 gives 3, death by SIGKILL (9) gives 137, and a stopped or continued
// state gives -1.
int DecodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& added) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    for (const std::string& entry : added) {
        // The key keeps its '=', so HOME=/x replaces HOME=... but not HOMEDIR=...; appending after
        // the removal lets a later duplicate in `added` win.
        const std::string key = entry.substr(0, entry.find('=') + 1);
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                                         [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; }),
                          environment.end());
        environment.push_back(entry);
    }
    return environment;
}

std::vector<char*> Pointers(const std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (const std::string& word : words) pointers.push_back(const_cast<char*>(word.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

pid_t Spawn(const SpawnRequest& request, std::string& error) {
    if (request.argv.empty()) {
        error = "no program";
        return -1;
    }
    const std::vector<std::string> environment = MergedEnvironment(request.environment);
    const std::vector<char*> argv = Pointers(request.argv);
    const std::vector<char*> envp = Pointers(environment);
    if (request.runAsUser >= 0 || request.maxOpenFiles >= 0 || request.maxAddressSpace >= 0) {
        return SpawnWithLimits(request, argv.data(), envp.data(), error);
    }
    return SpawnDirectly(request, argv.data(), envp.data(), error);
}

int PidFdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool WaitEnded(pid_t pid, int pidFd, int timeoutMs) {
    // For example, timeoutMs 250 puts the deadline 250,000,000 ns ahead; each retry recomputes
    // what is left, so interrupted polls never extend the wait.
    const std::int64_t deadline = MonotonicNs() + std::int64_t{timeoutMs} * 1000000;
    if (pidFd >= 0) {
        pollfd ready{pidFd, POLLIN, 0};
        for (;;) {
            const std::int64_t left = (deadline - MonotonicNs()) / 1000000;
            const int rc = poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
            if (rc > 0) return true;
            if (rc == 0) return false;
            // Any poll error other than EINTR falls through to the waitid loop, which keeps the
            // same deadline.
            if (errno != EINTR) break;
        }
    }
    // No pidfd: look at the process state every millisecond.
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child waitable for Reap. With WNOHANG and nothing ended, waitid
        // succeeds with si_pid zeroed, hence the pid check.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        if (MonotonicNs() >= deadline) return false;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

bool Reap(pid_t pid, int pidFd, int timeoutMs, int* status, rusage* usage) {
    const bool byItself = WaitEnded(pid, pidFd, timeoutMs);
    if (!byItself) {
        (void)kill(pid, SIGKILL);  // it may have ended meanwhile
        WaitEnded(pid, pidFd, 5000);
    }
    int raw = 0;
    rusage ignored{};
    pid_t reaped = -1;
    do {
        // The call uses WNOHANG, so if the child is still not waitable, nothing is reaped and
        // false comes back with status untouched.
        reaped = wait4(pid, &raw, WNOHANG, usage != nullptr ? usage : &ignored);
    } while (reaped < 0 && errno == EINTR);
    // Status is set even after a kill (137 for SIGKILL), though the return is then false.
    if (reaped == pid && status != nullptr) *status = DecodeStatus(raw);
    return byItself && reaped == pid;
}

}  // namespace support
