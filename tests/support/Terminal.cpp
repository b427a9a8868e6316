#include "Terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ChildProcess.h"
#include "ErrnoText.h"
#include "Spawn.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kEndGrace{5000};  // after SIGTERM, before SIGKILL

// Opens a new pseudo-terminal: the master, and the slave set to neither echo
// input nor rewrite output. False, with a test failure recorded, when it
// cannot.
bool OpenTerminal(int& master, int& slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        ADD_FAILURE() << "posix_openpt: " << errno_text::Describe(errno);
        return false;
    }
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        ADD_FAILURE() << "cannot unlock the pseudo-terminal: " << errno_text::Describe(errno);
        return false;
    }
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave < 0 || tcgetattr(slave, &settings) != 0) {
        ADD_FAILURE() << "cannot open " << name << ": " << errno_text::Describe(errno);
        return false;
    }
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    if (tcsetattr(slave, TCSANOW, &settings) != 0) {
        ADD_FAILURE() << "tcsetattr: " << errno_text::Describe(errno);
        return false;
    }
    return true;
}

void CloseFd(int& fd) {
    if (fd >= 0) (void)close(fd);
    fd = -1;
}

// In the child: a session of its own with `slave` as its controlling
// terminal and standard streams, the signal settings a shell would give it,
// then the program. Only async-signal-safe calls.
[[noreturn]] void StartInSession(int slave, char* const* argv, char* const* envp) {
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    if (dup2(slave, STDIN_FILENO) < 0 || dup2(slave, STDOUT_FILENO) < 0 || dup2(slave, STDERR_FILENO) < 0) {
        _exit(126);
    }
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int signo : {SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) (void)signal(signo, SIG_DFL);
    execvpe(argv[0], argv, envp);
    _exit(127);
}

}  // namespace

std::unique_ptr<Terminal> Terminal::Spawn(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment) {
    auto terminal = std::unique_ptr<Terminal>(new Terminal());
    int slave = -1;
    if (!OpenTerminal(terminal->master, slave)) {
        CloseFd(slave);
        return nullptr;
    }
    const std::vector<std::string> settings = support::MergedEnvironment(environment);
    const std::vector<char*> args = support::Pointers(argv);
    const std::vector<char*> envp = support::Pointers(settings);
    const pid_t pid = fork();
    if (pid == 0) StartInSession(slave, args.data(), envp.data());
    CloseFd(slave);  // the program holds it now: the master reads EIO once every holder is gone
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << errno_text::Describe(errno);
        return nullptr;
    }
    terminal->pid = pid;
    return terminal;
}

Terminal::~Terminal() {
    if (pid > 0) {
        (void)kill(-pid, SIGTERM);
        (void)Wait(kEndGrace);
    }
    CloseFd(master);
}

bool Terminal::Type(const std::string& keys) { return support::WriteAll(master, keys); }

bool Terminal::Interrupt() {
    termios settings{};
    if (tcgetattr(master, &settings) != 0) return false;
    return Type(std::string(1, static_cast<char>(settings.c_cc[VINTR])));
}

void Terminal::Pump(milliseconds timeout) {
    pollfd readable{master, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) return;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        // EIO: nothing holds the slave any more. Wait out the rest of the
        // timeout rather than spin on it.
        (void)poll(nullptr, 0, static_cast<int>(timeout.count()));
    }
}

bool Terminal::WaitForOutput(const std::string& text, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (output.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        Pump(std::min(left, milliseconds(50)));
    }
    return true;
}

bool Terminal::Reaped(int options) {
    int status = 0;
    pid_t done = -1;
    while ((done = waitpid(pid, &status, options)) < 0 && errno == EINTR) {}
    if (done != pid) return false;
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid = -1;
    return true;
}

bool Terminal::Wait(milliseconds timeout) {
    if (pid <= 0) return true;
    const auto deadline = Clock::now() + timeout;
    while (!Reaped(WNOHANG)) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            (void)kill(-pid, SIGKILL);
            (void)Reaped(0);
            return false;
        }
        Pump(std::min(left, milliseconds(20)));
    }
    // What it wrote just before it ended.
    for (std::size_t before = output.size() + 1; before != output.size();) {
        before = output.size();
        Pump(milliseconds(0));
    }
    return true;
}

}  // namespace testsupport
