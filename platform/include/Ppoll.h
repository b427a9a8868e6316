// Our own addition to the platform's interface (the device's platform has
// no such header); the platform's implementation and the tool's timed
// waits both use it.
//
// ppoll(2), for every wait of the programs that takes a timeout and a signal
// mask. It is ppoll itself, called from a file of its own that is never
// fortified (see Ppoll.cpp).
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

int Ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
