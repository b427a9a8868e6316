#include "TerminationSignals.h"

#include <pthread.h>

#include <cerrno>
#include <iostream>

#include "ErrnoText.h"
#include "MicroSleep.h"

namespace termination {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

sigset_t Signals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signo : kSignals) sigaddset(&signals, signo);
    return signals;
}

bool InstallHandler(Handler handler) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int signo : kSignals) {
        if (sigaction(signo, &action, nullptr) != 0) return false;
    }
    return true;
}

// The handler stays for the rest of the process: a later signal only sets
// the flag again.
void TakeOver(Handler handler) {
    const sigset_t signals = Signals();
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0 || !InstallHandler(handler)) {
        std::cerr << "DiagnosticsCli: cannot take over the termination signals: " << errno_text::Describe(errno)
                  << std::endl;
        return;
    }
    timing::SetInterruptSignals(signals);
}

void EndBySignal(int signo) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, nullptr) != 0 || raise(signo) != 0) return;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // delivers it now
}

}  // namespace termination
