// Implementation, not interface: here because VivuIpc keeps deadlines on it;
// the tool itself does not include it.
//
// std::chrono::steady_clock under another name, its now() compiled into our
// own code: a program that links libstdc++ statically would otherwise carry
// libstdc++'s steady_clock::now(), which on the 32-bit target calls the C
// library's 32-bit clock_gettime. Ours is built with _TIME_BITS=64 like
// everything here and calls the 64-bit one (scripts/check-time64-imports).
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

struct MonotonicClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<MonotonicClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec now{};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
        return time_point(duration(std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec));
    }
};
