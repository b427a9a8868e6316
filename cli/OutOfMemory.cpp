#include "OutOfMemory.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace out_of_memory {

namespace {

// Enough for the exception object, the line on stderr and a few requests
// with their replies (a message is at most a few KiB).
constexpr std::size_t kReserveBytes = std::size_t{64} * 1024;
constexpr int kExitFailure = 1;

std::atomic<void*> reserve{nullptr};

// write(2) only: there is no memory to format with, and a lost line cannot
// be reported anywhere else.
void Say(const char* line) {
    const char* next = line;
    std::size_t left = std::strlen(line);
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, next, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        next += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Called by operator new when an allocation failed. The first time, the
// reserve goes back to the allocator and the failure is thrown, for the
// catch that puts the device back. With the reserve spent, unwinding could
// itself fail (and terminate): the program ends here instead.
void GiveBackReserve() {
    void* const block = reserve.exchange(nullptr);
    if (block == nullptr) {
        Say("DiagnosticsCli: out of memory again, giving up at once\n");
        _exit(kExitFailure);
    }
    std::free(block);
    throw std::bad_alloc();
}

}  // namespace

Reserve::Reserve() {
    void* const block = std::malloc(kReserveBytes);
    if (block == nullptr) return;
    reserve.store(block);
    previous = std::set_new_handler(GiveBackReserve);
    held = true;
}

Reserve::~Reserve() {
    if (!held) return;
    std::set_new_handler(previous);
    std::free(reserve.exchange(nullptr));
}

void Report() { Say("DiagnosticsCli: out of memory\n"); }

}  // namespace out_of_memory
