// Hold waits: how late a wait of the device tests ends, against a bare
// absolute clock_nanosleep (the floor) and against ppoll with a timeout of
// its own, which the kernel stretches by up to 0.1 % of its length.
// The three are interleaved within each round, in an order that rotates;
// a figure is the median over the rounds of each round's lateness.
#include "waits.h"

#include <poll.h>
#include <sys/prctl.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "BenchSupport.h"
#include "Load.h"
#include "MicroSleep.h"

namespace waits {

namespace {

constexpr long kWaitNs = 500 * 1000 * 1000;  // a step of -b
constexpr long kNsPerSecond = 1000 * 1000 * 1000;

timespec At(std::int64_t ns) {
    return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

void ProjectWait(std::int64_t deadline) {
    timing::Pause pause;
    pause.Add(static_cast<unsigned long>((deadline - bench::NowNs()) / 1000));
    pause.Finish();
}

void BareWait(std::int64_t deadline) {
    const timespec at = At(deadline);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {}
}

void PpollTimeoutWait(std::int64_t deadline) {
    for (std::int64_t left = deadline - bench::NowNs(); left > 0; left = deadline - bench::NowNs()) {
        const timespec timeout = At(left);
        (void)ppoll(nullptr, 0, &timeout, nullptr);
    }
}

struct Case {
    const char* group;
    void (*wait)(std::int64_t deadline);
    std::vector<double> lateUs;
};

}  // namespace

int Measure(bench::Results& results, bool smoke) {
    // The same timer slack for all three: the smallest, as the tool sets it.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<Case> cases = {
        {"wait_pause", ProjectWait, {}},
        {"wait_floor", BareWait, {}},
        {"wait_ppoll_timeout", PpollTimeoutWait, {}},
    };
    const int rounds = smoke ? 2 : 15;
    const int waitsPerRound = smoke ? 1 : 2;
    const bench::Take take = bench::TakeQuietly([&] {
        for (Case& c : cases) c.lateUs.clear();
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                Case& c = cases[(i + static_cast<std::size_t>(round)) % cases.size()];
                std::vector<double> late;
                for (int n = 0; n < waitsPerRound; ++n) {
                    const std::int64_t deadline = bench::NowNs() + kWaitNs;
                    c.wait(deadline);
                    late.push_back(static_cast<double>(bench::NowNs() - deadline) / 1000.0);
                }
                c.lateUs.push_back(bench::Summarize(late).p50);
            }
        }
        return true;
    });
    for (const Case& c : cases) {
        const bench::Summary late = bench::Summarize(c.lateUs);
        results.Set(c.group, "p50", late.p50);
        results.Set(c.group, "p25", late.p25);
        results.Set(c.group, "p75", late.p75);
        results.Set(c.group, "wait_ms", kWaitNs / 1e6);
        results.Set(c.group, "rounds", rounds);
        results.Set(c.group, "load_pct", take.loadPercent);
    }
    return take.ok ? 0 : 1;
}

}  // namespace waits
