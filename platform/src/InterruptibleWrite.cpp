#include "InterruptibleWrite.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "Ppoll.h"

namespace interruptible {

namespace {

constexpr long kDrainMs = 1000;  // what output gets once the run is ending

bool haveSignals = false;
sigset_t waitMask;  // the caller's mask less the termination signals
bool (*interruptedNow)() = nullptr;
// When output that finds no room is given up after a termination signal,
// in ms since `start`; 0 until the first such wait. Both threads of a run
// may write. (Milliseconds in a long: the 32-bit target has no lock-free
// 64-bit atomics.)
timespec start{};
std::atomic<long> drainDeadlineMs{0};
static_assert(std::atomic<long>::is_always_lock_free, "read and set by both threads");

// Milliseconds since SetInterruptSignals, at least 1.
long SinceStartMs() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
    const long long ms =
        (static_cast<long long>(now.tv_sec) - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    return ms < 1 ? 1 : static_cast<long>(ms);
}

bool Interrupted() { return interruptedNow != nullptr && interruptedNow(); }

// What is left of the drain once the run is ending; false when none is.
bool DrainLeft(timespec& left) {
    long deadline = drainDeadlineMs.load();
    if (deadline == 0) {
        long none = 0;
        const long proposed = SinceStartMs() + kDrainMs;
        deadline = drainDeadlineMs.compare_exchange_strong(none, proposed) ? proposed : none;
    }
    const long ms = deadline - SinceStartMs();
    if (ms <= 0) return false;
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = (ms % 1000) * 1000000L;
    return true;
}

// 0 once `fd` takes output (or has an error for write to report), else
// EINTR (a termination signal) or ppoll's errno. Once the run is ending,
// output that finds room is still written at once; the drain's clock runs
// only while output waits for room.
int WaitForRoom(int fd) {
    pollfd out{fd, POLLOUT, 0};
    bool ending = Interrupted();
    timespec left{};  // zero: only a look, while ending
    for (;;) {
        out.revents = 0;
        const int ready = Ppoll(&out, 1, ending ? &left : nullptr, &waitMask);
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return errno;
        if (ready < 0 && ending) return EINTR;  // a further signal: give up at once
        if (ready < 0) {
            if (!Interrupted()) continue;
            ending = true;
            continue;  // look once more: the output may still take it
        }
        if (!DrainLeft(left)) return EINTR;  // no room, and the drain ran out
    }
}

}  // namespace

void SetInterruptSignals(const sigset_t& signals, bool (*interrupted)()) {
    if (pthread_sigmask(SIG_SETMASK, nullptr, &waitMask) != 0) return;
    for (int signo = 1; signo < NSIG; ++signo) {
        if (sigismember(&signals, signo) == 1) sigdelset(&waitMask, signo);
    }
    (void)clock_gettime(CLOCK_MONOTONIC, &start);  // cannot fail for CLOCK_MONOTONIC
    interruptedNow = interrupted;
    haveSignals = true;
}

int Write(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        std::size_t chunk = size;
        if (haveSignals) {
            const int waited = WaitForRoom(fd);
            if (waited != 0) return waited;
            chunk = std::min<std::size_t>(size, PIPE_BUF);
        }
        const ssize_t n = write(fd, data, chunk);
        if (n < 0 && (errno == EINTR || (haveSignals && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace interruptible
