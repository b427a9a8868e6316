// The signals that ask the program to end: every signal whose default
// action ends the process and that a handler can take. Ctrl-C (SIGINT), a
// service manager's stop (SIGTERM) and a closed terminal (SIGHUP) also end
// key-press monitoring as the user's way to finish it; any of them cuts a
// hold short so that the device is put back before the program ends.
//
// Not among them: SIGKILL and SIGSTOP (no handler can take them); SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP and SIGSYS, which report a fault
// in the program itself, after which it cannot go on safely; SIGPIPE, which
// is ignored so that a reader that went away is a write error.
#pragma once

#include <signal.h>

namespace termination {

using Handler = void (*)(int);

// The termination signals as a set: those TakeOver took, or every one of
// them before it ran.
sigset_t Signals();

// True for the signals that end key-press monitoring as Ctrl-C does
// (SIGINT, SIGTERM, SIGHUP); under -f and -c the others still end the run
// by themselves once the diagnostic mode is left.
bool EndsMonitoring(int signo);

// Installs `handler` for every termination signal; false when one could
// not be installed (errno says why).
bool InstallHandler(Handler handler);

// Takes the termination signals over for the whole run: blocked, so that
// none ends the program between two steps (with the device changed or an
// endpoint's socket left behind), and handled by `handler` where the
// program waits (a hold's sleep, Receive, a write that waits for room).
// Also ignores SIGPIPE. A real-time signal that cannot be taken (an
// emulator may keep some for itself) is left as it is; for any other
// failure it says so on stderr.
void TakeOver(Handler handler);

// Ends the process by `signo` as its default action would, as shells and
// service managers expect; returns only if that did not end it.
void EndBySignal(int signo);

}  // namespace termination
