// The one place where the device tests wait. Sleeps are given in
// microseconds; tests swap the implementation to skip the real waits.
#pragma once

namespace timing {

using SleepFunction = void (*)(unsigned long microseconds);

// Sleeps for `microseconds`, resuming after a signal interrupts the wait.
// Built on nanosleep, so whole seconds are fine (usleep may refuse them).
void MicroSleep(unsigned long microseconds);

// Replaces the implementation MicroSleep uses; null restores the real one.
// Returns the previous function.
SleepFunction SetSleepFunction(SleepFunction function);

}  // namespace timing
