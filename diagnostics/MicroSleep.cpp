#include "MicroSleep.h"

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace timing {

namespace {

std::atomic<int> interruptSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

bool haveInterruptSignals = false;
sigset_t interruptSignals;
sigset_t waitMask;  // the caller's mask less the interrupt signals

timespec Now() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
    return now;
}

timespec Add(timespec at, unsigned long microseconds) {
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

// ppoll with no descriptors is a sleep that takes the interrupt signals
// atomically with the wait: one that is already pending ends it at once.
void RealSleep(unsigned long microseconds) {
    const timespec deadline = Add(Now(), microseconds);
    timespec left{};
    while (!Interrupted() && Remaining(deadline, left)) {
        const int rc = ppoll(nullptr, 0, &left, haveInterruptSignals ? &waitMask : nullptr);
        if (rc < 0 && errno != EINTR) return;  // cannot happen with valid arguments; never spin
    }
}

SleepFunction current = RealSleep;

}  // namespace

void MicroSleep(unsigned long microseconds) {
    if (Interrupted()) return;
    current(microseconds);
}

SleepFunction SetSleepFunction(SleepFunction function) {
    const SleepFunction previous = current;
    current = function != nullptr ? function : RealSleep;
    return previous;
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
