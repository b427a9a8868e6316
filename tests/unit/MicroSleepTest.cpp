// The real wait under the device tests' holds: it lasts its whole time
// however often it is used, counts from the start of a Pause, resumes after
// a signal that does not interrupt, and ends at once on one that does.
// Short real waits; every bound is generous and only catches a wait that
// ended early or did not end.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "MicroSleep.h"
#include "ThreadSignals.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned long kMs = 1000;  // microseconds
constexpr auto kSlowMachineAllowance = 1500ms;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void RecordInterrupt(int signo) { timing::Interrupt(signo); }
void IgnoreSignal(int) {}

class RealSleep : public ::testing::Test {
protected:
    void SetUp() override {
        timing::SetSleepFunction(nullptr);
        timing::ClearInterrupt();
    }
    void TearDown() override { timing::ClearInterrupt(); }
};

TEST_F(RealSleep, EachOfSeveralWaitsInARowLastsItsWholeTime) {
    // A timer left expired by one wait must not end the next one early.
    for (const unsigned long ms : {120UL, 60UL, 120UL, 30UL}) {
        const auto start = Clock::now();
        timing::MicroSleep(ms * kMs);
        const auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(ms)) << "a wait of " << ms << " ms";
        EXPECT_LT(elapsed, std::chrono::milliseconds(ms) + kSlowMachineAllowance) << "a wait of " << ms << " ms";
    }
}

TEST_F(RealSleep, APauseCountsFromItsStartSoWorkInsideItIsNotAddedOn) {
    const auto start = Clock::now();
    timing::Pause pause;
    pause.Add(150 * kMs);
    std::this_thread::sleep_for(100ms);  // the work done inside the wait
    pause.Add(100 * kMs);
    pause.Finish();
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 250ms + kSlowMachineAllowance);

    // Work that outlasts the wait leaves nothing to wait for.
    pause.Add(50 * kMs);
    std::this_thread::sleep_for(300ms);
    const auto finishStart = Clock::now();
    pause.Finish();
    EXPECT_LT(Clock::now() - finishStart, 50ms);
}

// Takes every descriptor the process may open, for one test: a timer
// cannot be had.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit fewer = saved;
        fewer.rlim_cur = 256;
        if (fewer.rlim_cur > saved.rlim_cur) fewer.rlim_cur = saved.rlim_cur;
        setrlimit(RLIMIT_NOFILE, &fewer);
        for (;;) {
            const int fd = dup(STDERR_FILENO);
            if (fd < 0) break;
            taken.push_back(fd);
        }
    }
    ~NoDescriptorsLeft() {
        for (int fd : taken) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }

private:
    rlimit saved{};
    std::vector<int> taken;
};

TEST_F(RealSleep, WithoutATimerDescriptorAWaitStillLastsItsWholeTime) {
    std::vector<std::chrono::nanoseconds> elapsed;
    // A thread of its own, so that no timer was opened for it yet.
    std::thread sleeper([&] {
        NoDescriptorsLeft full;
        for (int wait = 0; wait < 2; ++wait) {
            const auto start = Clock::now();
            timing::MicroSleep(100 * kMs);
            elapsed.push_back(Clock::now() - start);
        }
    });
    sleeper.join();
    ASSERT_EQ(2u, elapsed.size());
    for (const auto& wait : elapsed) {
        EXPECT_GE(wait, 100ms);
        EXPECT_LT(wait, 100ms + kSlowMachineAllowance);
    }
}

TEST_F(RealSleep, ASignalThatDoesNotInterruptLeavesTheWaitToItsDeadline) {
    testsupport::ScopedSignalHandler handler(SIGUSR2, IgnoreSignal);
    testsupport::RepeatedSignal signals(pthread_self(), SIGUSR2, 20ms);
    const auto start = Clock::now();
    timing::MicroSleep(300 * kMs);
    const auto elapsed = Clock::now() - start;
    signals.Stop();
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 300ms + kSlowMachineAllowance);
    EXPECT_FALSE(timing::Interrupted());
}

TEST_F(RealSleep, AnInterruptSignalThatCameBeforeTheWaitEndsItAtOnce) {
    testsupport::ScopedSignalHandler handler(SIGUSR1, RecordInterrupt);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t saved;
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &usr1, &saved));
    timing::SetInterruptSignals(usr1);

    // Pending while blocked: only the wait takes it, and it takes it at once.
    pthread_kill(pthread_self(), SIGUSR1);
    EXPECT_FALSE(timing::Interrupted()) << "delivered outside the wait";
    const auto start = Clock::now();
    timing::MicroSleep(5000 * kMs);
    EXPECT_LT(MsSince(start), 4000);
    EXPECT_EQ(SIGUSR1, timing::InterruptSignal());

    // Once interrupted, later waits return without waiting.
    const auto again = Clock::now();
    timing::MicroSleep(5000 * kMs);
    EXPECT_LT(MsSince(again), 4000);

    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &saved, nullptr));
    sigset_t none;
    sigemptyset(&none);
    timing::SetInterruptSignals(none);
}

}  // namespace
