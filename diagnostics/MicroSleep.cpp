#include "MicroSleep.h"

#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "Ppoll.h"

namespace timing {

namespace {

std::atomic<int> interruptSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

bool haveInterruptSignals = false;
sigset_t interruptSignals;
sigset_t waitMask;  // the caller's mask less the interrupt signals

SleepFunction replacement = nullptr;  // null: the real sleep

timespec Now() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
    return now;
}

timespec Later(timespec at, unsigned long microseconds) {
    at.tv_sec += static_cast<time_t>(microseconds / 1000000);
    at.tv_nsec += static_cast<long>(microseconds % 1000000) * 1000;
    if (at.tv_nsec >= 1000000000) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000;
    }
    return at;
}

// Time from now to `deadline`; false once it has passed.
bool Remaining(const timespec& deadline, timespec& left) {
    const timespec now = Now();
    left.tv_sec = deadline.tv_sec - now.tv_sec;
    left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_sec -= 1;
        left.tv_nsec += 1000000000;
    }
    return left.tv_sec > 0 || (left.tv_sec == 0 && left.tv_nsec > 0);
}

// The timer slack stretches a short timeout by up to 50 µs by default (the
// timer descriptor has none). A hint only: without it such waits end a
// little later.
void ShortenTimerSlack() {
    static const bool done = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)done;
}

// A timeout given to poll, ppoll, select or epoll is stretched by the
// kernel by up to 0.1 % of its length (5 ms on a 5 s hold), whatever the
// timer slack says. A timer descriptor has no such stretch: ppoll waits on
// it with no timeout of its own. One per thread that sleeps, opened on first
// use and kept.
class HoldTimer {
public:
    HoldTimer() = default;
    HoldTimer(const HoldTimer&) = delete;
    HoldTimer& operator=(const HoldTimer&) = delete;
    ~HoldTimer() {
        if (fd >= 0) (void)close(fd);
    }

    // Arms the timer for `deadline`; false when no timer can be had.
    bool ArmFor(const timespec& deadline) {
        if (fd < 0) fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (fd < 0) return false;
        itimerspec expiry{};
        expiry.it_value = deadline;
        return timerfd_settime(fd, TFD_TIMER_ABSTIME, &expiry, nullptr) == 0;
    }

    int Descriptor() const { return fd; }

private:
    int fd = -1;
};

thread_local HoldTimer holdTimer;

const sigset_t* WaitMask() { return haveInterruptSignals ? &waitMask : nullptr; }

// ppoll takes the interrupt signals atomically with the wait: one that is
// already pending ends it at once. The timer is absolute, so a signal that
// did not interrupt the test does not stretch the wait. Arming it again
// clears an expiry left from the last wait.
void WaitForTimer(const timespec& deadline) {
    pollfd timer{holdTimer.Descriptor(), POLLIN, 0};
    timespec left{};
    while (!Interrupted() && Remaining(deadline, left)) {
        timer.revents = 0;
        const int rc = Ppoll(&timer, 1, nullptr, WaitMask());
        if (rc > 0) return;                    // expired
        if (rc < 0 && errno != EINTR) return;  // cannot happen with valid arguments; never spin
    }
}

// Without a timer descriptor: ppoll's own timeout, late by its stretch.
void WaitWithTimeout(const timespec& deadline) {
    timespec left{};
    while (!Interrupted() && Remaining(deadline, left)) {
        const int rc = Ppoll(nullptr, 0, &left, WaitMask());
        if (rc < 0 && errno != EINTR) return;  // cannot happen with valid arguments; never spin
    }
}

void SleepUntil(const timespec& deadline) {
    ShortenTimerSlack();
    if (holdTimer.ArmFor(deadline)) {
        WaitForTimer(deadline);
    } else {
        WaitWithTimeout(deadline);
    }
}

}  // namespace

void MicroSleep(unsigned long microseconds) {
    Pause pause;
    pause.Add(microseconds);
    pause.Finish();
}

SleepFunction SetSleepFunction(SleepFunction function) {
    const SleepFunction previous = replacement;
    replacement = function;
    return previous;
}

void Pause::Add(unsigned long microseconds) {
    if (!started) {
        started = true;
        defined = 0;
        deadline = Now();
    }
    defined += microseconds;
    deadline = Later(deadline, microseconds);
}

void Pause::Finish() {
    if (!started) return;
    started = false;
    if (Interrupted()) return;
    if (replacement != nullptr) {
        replacement(defined);
        return;
    }
    SleepUntil(deadline);
}

void Interrupt(int signo) {
    int none = 0;
    interruptSignal.compare_exchange_strong(none, signo);
}

int InterruptSignal() { return interruptSignal.load(); }

void ClearInterrupt() { interruptSignal.store(0); }

void SetInterruptSignals(const sigset_t& signals) {
    if (pthread_sigmask(SIG_SETMASK, nullptr, &waitMask) != 0) return;
    for (int signo = 1; signo < NSIG; ++signo) {
        if (sigismember(&signals, signo) == 1) sigdelset(&waitMask, signo);
    }
    interruptSignals = signals;
    haveInterruptSignals = true;
}

bool GetInterruptSignals(sigset_t& signals) {
    if (!haveInterruptSignals) return false;
    signals = interruptSignals;
    return true;
}

}  // namespace timing
