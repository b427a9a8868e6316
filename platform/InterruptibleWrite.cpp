#include "InterruptibleWrite.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

namespace interruptible {

namespace {

constexpr long kDrainNs = 1000000000L;  // what output gets once the run is ending

bool haveSignals = false;
sigset_t waitMask;  // the caller's mask less the termination signals
bool (*interruptedNow)() = nullptr;
// When output that finds no room is given up after a termination signal;
// 0 until the first such wait. Both threads of a run may write.
std::atomic<long long> drainDeadlineNs{0};

long long NowNs() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool Interrupted() { return interruptedNow != nullptr && interruptedNow(); }

// What is left of the drain once the run is ending; false when none is.
bool DrainLeft(timespec& left) {
    long long deadline = drainDeadlineNs.load();
    if (deadline == 0) {
        long long none = 0;
        const long long proposed = NowNs() + kDrainNs;
        deadline = drainDeadlineNs.compare_exchange_strong(none, proposed) ? proposed : none;
    }
    const long long ns = deadline - NowNs();
    if (ns <= 0) return false;
    left.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    left.tv_nsec = static_cast<long>(ns % 1000000000LL);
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
        const int ready = ppoll(&out, 1, ending ? &left : nullptr, &waitMask);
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
