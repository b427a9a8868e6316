#include "MicroSleep.h"

#include <cerrno>
#include <ctime>

namespace timing {

namespace {

void RealSleep(unsigned long microseconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(microseconds / 1000000);
    remaining.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

SleepFunction current = RealSleep;

}  // namespace

void MicroSleep(unsigned long microseconds) { current(microseconds); }

SleepFunction SetSleepFunction(SleepFunction function) {
    const SleepFunction previous = current;
    current = function != nullptr ? function : RealSleep;
    return previous;
}

}  // namespace timing
