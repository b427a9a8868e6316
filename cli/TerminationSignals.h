// The signals that ask the program to end: Ctrl-C (SIGINT), a service
// manager's stop (SIGTERM) and a closed terminal (SIGHUP). Each ends
// monitoring and cuts a hold short alike.
#pragma once

#include <signal.h>

namespace termination {

using Handler = void (*)(int);

// The termination signals as a set.
sigset_t Signals();

// Installs `handler` for every termination signal; false when one could
// not be installed (errno says why).
bool InstallHandler(Handler handler);

// Takes the termination signals over for the whole run: blocked, so that
// none ends the program between two steps (with the device changed or an
// endpoint's socket left behind), and handled by `handler` where the
// program waits (a hold's sleep, Receive). Says so on stderr when it
// cannot.
void TakeOver(Handler handler);

// Ends the process by `signo` as its default action would, as shells and
// service managers expect; returns only if that did not end it.
void EndBySignal(int signo);

}  // namespace termination
