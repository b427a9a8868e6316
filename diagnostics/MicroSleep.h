// The one place where the device tests wait. Sleeps are given in
// microseconds; tests swap the implementation to skip the real waits.
//
// A wait can be cut short by an interrupt: a signal handler calls
// Interrupt(signo) (async-signal-safe) and the test that is holding the
// device in a changed state sees Interrupted() and puts it back at once.
#pragma once

#include <signal.h>
#include <time.h>

namespace timing {

using SleepFunction = void (*)(unsigned long microseconds);

// Sleeps for `microseconds`, resuming after a signal that did not interrupt
// the test. Returns at once (or immediately, before sleeping) once
// Interrupted() holds. Ends on time: an absolute timer waited for with
// ppoll, so whole seconds are fine and add no lateness of their own.
void MicroSleep(unsigned long microseconds);

// Replaces the implementation MicroSleep and Pause use; null restores the
// real one. The replacement is called with the defined wait, whole.
// Returns the previous function.
SleepFunction SetSleepFunction(SleepFunction function);

// A wait counted from the moment it is started, typically right after a
// reply, so that the work before the next request (its log record) is done
// inside the wait instead of after it: the gap between a reply and the next
// request is the defined wait, never less and no more than needed.
class Pause {
public:
    // Starts the wait (now + microseconds), or extends a started one.
    void Add(unsigned long microseconds);
    // Waits out what is left of it; returns at once when nothing was added
    // or an interrupt was recorded. The next Add starts a new wait.
    void Finish();

private:
    bool started = false;
    unsigned long defined = 0;  // microseconds added since the start
    timespec deadline{};        // CLOCK_MONOTONIC
};

// Records that signal `signo` asked the running test to stop; the first
// signal recorded is kept. Safe to call from a signal handler.
void Interrupt(int signo);
// The signal that interrupted the test, or 0.
int InterruptSignal();
inline bool Interrupted() { return InterruptSignal() != 0; }
// Forgets a recorded interrupt (for a later test in the same process).
void ClearInterrupt();

// Signals the calling thread keeps blocked and that the real sleep takes
// while it waits, so a signal that arrives between requests waits for the
// next sleep (or the end of the test) and never cuts a request short.
// Empty by default: the sleep then waits with the thread's mask as it is.
void SetInterruptSignals(const sigset_t& signals);
// The set given to SetInterruptSignals; false when none was given.
bool GetInterruptSignals(sigset_t& signals);

}  // namespace timing
