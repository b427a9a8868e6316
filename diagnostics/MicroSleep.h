// The one place where the device tests wait. Sleeps are given in
// microseconds; tests swap the implementation to skip the real waits.
//
// A wait can be cut short by an interrupt: a signal handler calls
// Interrupt(signo) (async-signal-safe) and the test that is holding the
// device in a changed state sees Interrupted() and puts it back at once.
#pragma once

#include <signal.h>

namespace timing {

using SleepFunction = void (*)(unsigned long microseconds);

// Sleeps for `microseconds`, resuming after a signal that did not interrupt
// the test. Returns at once (or immediately, before sleeping) once
// Interrupted() holds. Built on ppoll, so whole seconds are fine.
void MicroSleep(unsigned long microseconds);

// Replaces the implementation MicroSleep uses; null restores the real one.
// Returns the previous function.
SleepFunction SetSleepFunction(SleepFunction function);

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
