// Never fortified, whatever the build: with _FORTIFY_SOURCE and
// _TIME_BITS=64 on a 32-bit target, the C library's fortified ppoll (glibc
// before 2.37, as on the device) calls the 32-bit ppoll with the caller's
// 64-bit timespec, so that every timeout is misread and a timed wait spins
// or sleeps for the wrong time. All the fortified ppoll adds is a check that
// `count` entries fit in `fds`, which every caller passes as a container's
// own size. scripts/check-time64-imports finds the 32-bit ppoll if it comes
// back.
#undef _FORTIFY_SOURCE

#include "Ppoll.h"

int Ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    return ppoll(fds, count, timeout, mask);
}
