// Our own addition to the platform's interface (the device's platform has
// no such header), used by the tool for its standard streams.
//
// Writes that a termination signal can end.
//
// DiagnosticsCli keeps its termination signals blocked outside its waits, so
// that none ends it between two requests with the device changed. A plain
// write(2) to a pipe whose reader stopped reading would then hold them off
// for as long as the reader sleeps. A write here first waits for room with
// those signals deliverable (ppoll for POLLOUT with the run's mask), then
// writes no more than a pipe takes at once (PIPE_BUF), so the write itself
// does not block. The descriptors stay as the parent made them: no
// O_NONBLOCK is set on a descriptor shared with it.
#pragma once

#include <signal.h>

#include <cstddef>

namespace interruptible {

// Signals the calling threads keep blocked and that end a wait for room;
// `interrupted` tells whether one has been taken (set by its handler).
// Until this is called, Write waits with the mask as it is. Once a signal
// has been taken, a write that finds no room waits at most a second in all
// (the run is ending; its output is dropped after that), and a further
// signal ends such a wait at once.
void SetInterruptSignals(const sigset_t& signals, bool (*interrupted)());

// Writes all `size` bytes of `data` to `fd`. 0 when written; otherwise the
// errno value of the failure (EPIPE for a reader that is gone), or EINTR
// when a termination signal ended the wait for room.
int Write(int fd, const char* data, std::size_t size);

}  // namespace interruptible
