/*
 * Collects the termination signals (the three monitor enders, the other standard ones and every
 * real-time signal), installs a handler on them, blocks them and hands the set to the sleep and
 * write helpers so that their waits can be cut short. TakeOver records in `taken` only the signals
 * it actually got, and from then on Signals and InstallHandler work on that set alone.
 */
#include "TerminationSignals.h"

#include <pthread.h>

#include <cerrno>

#include "Console.h"
#include "ErrnoText.h"
#include "InterruptibleWrite.h"
#include "MicroSleep.h"

namespace termination {

namespace {

// Visited first, so a failure among them is the one TakeOver reports.
constexpr int kMonitorEnders[] = {SIGINT, SIGTERM, SIGHUP};
// The other standard signals whose default action ends the process.
constexpr int kOtherEnders[] = {
    SIGQUIT,   SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Set even when TakeOver failed, so Signals then returns the partial set it took.
bool takenOver = false;
sigset_t taken;

bool IsRealTime(int signo) { return signo >= SIGRTMIN && signo <= SIGRTMAX; }

// Every candidate, the real-time ones included (their default action ends
// the process too).
template <typename Visit>
void ForEachCandidate(Visit visit) {
    for (int signo : kMonitorEnders) visit(signo);
    for (int signo : kOtherEnders) visit(signo);
    // Inclusive of SIGRTMAX.
    for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) visit(signo);
}

bool Install(int signo, Handler handler) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return sigaction(signo, &action, nullptr) == 0;
}

}  // namespace

sigset_t Signals() {
    if (takenOver) return taken;
    sigset_t signals;
    sigemptyset(&signals);
    ForEachCandidate([&](int signo) { sigaddset(&signals, signo); });
    return signals;
}

bool EndsMonitoring(int signo) {
    for (int ender : kMonitorEnders) {
        if (signo == ender) return true;
    }
    return false;
}

bool InstallHandler(Handler handler) {
    const sigset_t signals = Signals();
    bool installed = true;
    ForEachCandidate([&](int signo) {
        // Once one install fails the rest are skipped, so errno still holds that failure's cause.
        if (installed && sigismember(&signals, signo) == 1 && !Install(signo, handler)) installed = false;
    });
    return installed;
}

// The handler stays for the rest of the process: a later signal only sets
// the flag again.
void TakeOver(Handler handler) {
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        console::Err() << "DiagnosticsCli: cannot ignore SIGPIPE: " << errno_text::Describe(errno) << console::endl;
    }
    sigemptyset(&taken);
    int failed = 0;
    int failure = 0;
    ForEachCandidate([&](int signo) {
        if (Install(signo, handler)) {
            sigaddset(&taken, signo);
        } else if (!IsRealTime(signo) && failed == 0) {
            failed = signo;
            failure = errno;
        }
    });
    takenOver = true;
    // On any failure it returns before the sleep and write helpers are given the set.
    if (failed != 0 || pthread_sigmask(SIG_BLOCK, &taken, nullptr) != 0) {
        if (failed == 0) failure = errno;
        console::Err() << "DiagnosticsCli: cannot take over the termination signals: " << errno_text::Describe(failure)
                       << console::endl;
        return;
    }
    timing::SetInterruptSignals(taken);
    interruptible::SetInterruptSignals(taken, timing::Interrupted);
}

void EndBySignal(int signo) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // The signal is blocked, so raise only leaves it pending; unblocking it below delivers it
    // under the default action. If either call fails, the caller goes on.
    if (sigaction(signo, &action, nullptr) != 0 || raise(signo) != 0) return;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // delivers it now
}

}  // namespace termination
