// Signals aimed at a thread of the test itself: a handler installed for one
// test, and a thread that keeps signalling another until it is stopped.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace testsupport {

// Installs `handler` for `signo` without SA_RESTART, so that a blocking
// call the signal lands in returns EINTR; the old action comes back on
// destruction.
class ScopedSignalHandler {
public:
    ScopedSignalHandler(int signo, void (*handler)(int)) : signo(signo) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(signo, &action, &saved);
    }
    ~ScopedSignalHandler() { sigaction(signo, &saved, nullptr); }
    ScopedSignalHandler(const ScopedSignalHandler&) = delete;
    ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;

private:
    int signo;
    struct sigaction saved {};
};

// Sends `signo` to `target` every `interval` from a thread of its own until
// Stop() (or destruction), which joins that thread.
class RepeatedSignal {
public:
    RepeatedSignal(pthread_t target, int signo, std::chrono::milliseconds interval)
        : sender([this, target, signo, interval] {
              while (!stopped.load()) {
                  pthread_kill(target, signo);
                  std::this_thread::sleep_for(interval);
              }
          }) {}
    ~RepeatedSignal() { Stop(); }
    RepeatedSignal(const RepeatedSignal&) = delete;
    RepeatedSignal& operator=(const RepeatedSignal&) = delete;

    void Stop() {
        stopped = true;
        if (sender.joinable()) sender.join();
    }

private:
    std::atomic<bool> stopped{false};
    std::thread sender;
};

}  // namespace testsupport
