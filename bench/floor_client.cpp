// bench_floor_client [--relative] SOCKET STEP [STEP...]
//
// The bare client that a test of DiagnosticsCli is measured against:
// connects to SOCKET (SOCK_SEQPACKET), introduces itself as DiagnosticsCli
// does, then runs the steps in order and exits 0 when every request was
// accepted.
//   rOP[:ARG...]  one exchange: request OP with word arguments, blocking
//                 send and recv of its reply
//   wMS           a wait of MS milliseconds counted from the last reply, as
//                 the device tests count theirs: by default an absolute
//                 clock_nanosleep with a timer slack of 1 ns (what the tool
//                 sets for its own waits); with --relative a relative
//                 nanosleep with the default slack
//   pTEXT         TEXT and a newline written to standard output (one write)
// Every wait is bounded (the reply: 30 s). The C library and POSIX only.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "FloorWire.h"

namespace {

constexpr int kReplyBoundSeconds = 30;
constexpr std::size_t kMaxArgs = 8;
constexpr long kMaxWaitMs = 60 * 1000;
constexpr long kNsPerSecond = 1000 * 1000 * 1000;
constexpr const char kName[] = "bench_floor_client";

bool relativeWaits = false;
timespec lastReply{};  // CLOCK_MONOTONIC

int Connect(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval bound{kReplyBoundSeconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    unsigned char hello[floorwire::kHeaderSize + sizeof kName - 1];
    std::memcpy(hello + floorwire::kHeaderSize, kName, sizeof kName - 1);
    const std::size_t size = floorwire::PutHeader(hello, floorwire::kTypeHello, 0, 0, sizeof kName - 1);
    if (send(fd, hello, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        close(fd);
        return -1;
    }
    return fd;
}

// "OP:ARG:ARG..." -> one accepted exchange.
bool Exchange(int fd, const char* step, std::uint32_t sequence) {
    char* end = nullptr;
    const unsigned long op = std::strtoul(step, &end, 10);
    std::uint32_t args[kMaxArgs];
    std::size_t count = 0;
    while (*end == ':' && count < kMaxArgs) args[count++] = static_cast<std::uint32_t>(std::strtoul(end + 1, &end, 10));
    if (*end != '\0') return false;
    unsigned char request[floorwire::kHeaderSize + 4 * kMaxArgs];
    const std::size_t size = floorwire::PutRequest(request, static_cast<std::uint16_t>(op), sequence, args, count);
    if (send(fd, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
    unsigned char reply[floorwire::kMaxRecord];
    for (;;) {
        const ssize_t n = recv(fd, reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) continue;
        (void)clock_gettime(CLOCK_MONOTONIC, &lastReply);  // cannot fail for CLOCK_MONOTONIC
        return floorwire::IsOkReply(reply, static_cast<long>(n), sequence);
    }
}

bool Wait(const char* milliseconds) {
    char* end = nullptr;
    const long ms = std::strtol(milliseconds, &end, 10);
    if (*end != '\0' || ms < 0 || ms > kMaxWaitMs) return false;
    if (relativeWaits) {
        timespec left{ms / 1000, (ms % 1000) * 1000000};
        while (nanosleep(&left, &left) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    timespec deadline = lastReply;
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000;
    if (deadline.tv_nsec >= kNsPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= kNsPerSecond;
    }
    for (;;) {
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (rc == 0) return true;
        if (rc != EINTR) return false;
    }
}

bool Print(const char* text) {
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%s\n", text);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) return false;
    return write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) == length;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--relative") == 0) {
        relativeWaits = true;
        ++first;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: bench_floor_client [--relative] SOCKET rOP[:ARG...]|wMS|pTEXT ...\n");
        return 2;
    }
    if (!relativeWaits && prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) != 0) {
        std::fprintf(stderr, "bench_floor_client: cannot set the timer slack: %s\n", std::strerror(errno));
        return 1;
    }
    const int fd = Connect(argv[first]);
    if (fd < 0) {
        std::fprintf(stderr, "bench_floor_client: cannot connect to %s: %s\n", argv[first], std::strerror(errno));
        return 1;
    }
    std::uint32_t sequence = 0;
    for (int i = first + 1; i < argc; ++i) {
        const char* step = argv[i];
        bool done = false;
        switch (step[0]) {
            case 'r': done = Exchange(fd, step + 1, ++sequence); break;
            case 'w': done = Wait(step + 1); break;
            case 'p': done = Print(step + 1); break;
            default: break;
        }
        if (!done) {
            std::fprintf(stderr, "bench_floor_client: step %s failed\n", step);
            close(fd);
            return 1;
        }
    }
    return close(fd) == 0 ? 0 : 1;
}
