#include "Timeline.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "ErrnoText.h"
#include "Script.h"

namespace sim {

Timeline::Timeline(ServiceHost& host, Device& device) : host(host), device(device) {}

Timeline::~Timeline() {
    if (inputFd >= 0) host.Unwatch(inputFd);
}

bool Timeline::AddScript(const std::string& path, std::string& error) {
    std::ifstream script(path);
    if (!script) {
        error = "cannot read " + path;
        return false;
    }
    int number = 0;
    for (std::string text; std::getline(script, text);) pending.push_back(Line{path, ++number, text});
    return true;
}

namespace {

// Job control applies to a process's controlling terminal only: a read of
// it from a background process group stops the reader (SIGTTIN), or fails
// with EIO when that signal is ignored. Any other descriptor, a terminal of
// another session included (tcgetpgrp: ENOTTY), reads freely.
bool InBackgroundOf(int fd) {
    const pid_t foreground = tcgetpgrp(fd);
    return foreground >= 0 && foreground != getpgrp();
}

}  // namespace

void Timeline::ReadFrom(int fd) {
    inputFd = fd;
    if (InBackgroundOf(fd)) {
        PauseInput();
    } else {
        host.Watch(fd, [this] { ReadInput(); });
    }
}

void Timeline::PauseInput() {
    host.Unwatch(inputFd);
    if (!pauseExplained) {
        (void)std::fprintf(stderr,
                           "devicesim: in the background: lines typed at the terminal are read once it is in the "
                           "foreground (fg)\n");
    }
    pauseExplained = true;
    host.Schedule(ServiceHost::Clock::now() + kForegroundCheck, [this] { ResumeInputInForeground(); });
}

void Timeline::ResumeInputInForeground() {
    if (inputFd < 0) return;
    if (InBackgroundOf(inputFd)) {
        host.Schedule(ServiceHost::Clock::now() + kForegroundCheck, [this] { ResumeInputInForeground(); });
    } else {
        host.Watch(inputFd, [this] { ReadInput(); });
    }
}

void Timeline::ReadInput() {
    if (InBackgroundOf(inputFd)) {
        PauseInput();
        return;
    }
    char buffer[4096];
    const ssize_t n = read(inputFd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0 && errno == EIO && InBackgroundOf(inputFd)) {
        PauseInput();  // moved to the background since the check above
        return;
    }
    if (n <= 0) {
        if (n < 0) (void)std::fprintf(stderr, "devicesim: stdin: %s\n", errno_text::Describe(errno).c_str());
        host.Unwatch(inputFd);
        inputFd = -1;
        if (!partial.empty()) pending.push_back(Line{"stdin", ++inputLines, partial});
        partial.clear();
    } else {
        partial.append(buffer, static_cast<std::size_t>(n));
        for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
            pending.push_back(Line{"stdin", ++inputLines, partial.substr(0, end)});
            partial.erase(0, end + 1);
        }
    }
    Advance();
}

void Timeline::Advance() {
    while (!sleeping && !quitting && !pending.empty()) {
        const Line line = pending.front();
        pending.pop_front();
        Run(line);
    }
}

void Timeline::Run(const Line& line) {
    Step step;
    std::string error;
    if (!ParseLine(line.text, step, error)) {
        (void)std::fprintf(stderr, "devicesim: %s:%d: %s\n", line.source.c_str(), line.number, error.c_str());
        return;
    }
    if (step.kind == Step::Apply) {
        step.operation(device);
    } else if (step.kind == Step::Help) {
        // Where the complaints about a mistyped line go: the person typing
        // sees both, also when standard output is kept for a program.
        (void)std::fprintf(stderr, "devicesim commands (one a line; '#' starts a comment):\n%s", CommandHelp().c_str());
    } else if (step.kind == Step::Quit) {
        quitting = true;
        host.Quit();
    } else if (step.kind == Step::Sleep) {
        sleeping = true;
        host.Schedule(ServiceHost::Clock::now() + std::chrono::milliseconds(step.sleepMs), [this] {
            sleeping = false;
            Advance();
        });
    }
}

}  // namespace sim
