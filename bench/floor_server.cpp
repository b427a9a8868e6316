// bench_floor_server [--stamps] [--write FILE] DIR NAME [NAME...]
//
// The bare server that the hold, test and request figures are measured
// against: listens on SOCK_SEQPACKET sockets DIR/NAME, answers every request
// at once with status 0 and ignores everything else. One thread, one poll
// loop, a blocking recv per ready connection: the least a service can do
// (the signals it takes come through a signalfd in the same poll).
// Prints "ready" once every socket listens; ends on SIGTERM or SIGINT, or
// when nothing has arrived for 10 minutes. Plain C++ and POSIX only.
//
// --stamps: the server notes, in memory, when it accepted a connection
// (a), received a request (q), was about to send its reply (r) and saw the
// connection close (c), in CLOCK_MONOTONIC nanoseconds (the driver's clock
// too). On SIGUSR1 it prints what it noted since the last time as one line,
// "stamps a:NS q:NS r:NS ... c:NS end", and forgets it. Nothing is written
// while a client runs, so the stamps cost the client nothing.
//
// --write FILE: each request first writes its last argument, in decimal,
// to FILE (open, write, close): the least a service whose request sets a
// kernel attribute (a backlight's brightness) can do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "FloorWire.h"

namespace {

constexpr int kIdleBoundSeconds = 600;

struct Stamp {
    char what;  // a, q, r, c
    std::int64_t ns;
};

const char* attributeFile = nullptr;  // --write
bool stamping = false;
std::vector<Stamp> stamps;

void Note(char what) {
    if (!stamping) return;
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
    stamps.push_back(Stamp{what, std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec});
}

bool PrintStamps() {
    std::string line = "stamps";
    for (const Stamp& stamp : stamps) line += " " + std::string(1, stamp.what) + ":" + std::to_string(stamp.ns);
    line += " end\n";
    stamps.clear();
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
}

int ListenAt(const char* dir, const char* name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", dir, name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof address.sun_path) return -1;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(address.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The request's last argument word written to the attribute file; false
// when the write failed.
bool WriteAttribute(const unsigned char* record, ssize_t size) {
    const std::uint32_t payload = floorwire::GetU32(record + 12);
    if (payload < 4 || size < static_cast<ssize_t>(floorwire::kHeaderSize + payload)) return false;
    char text[16];
    const int length =
        std::snprintf(text, sizeof text, "%u",
                      static_cast<unsigned>(floorwire::GetU32(record + floorwire::kHeaderSize + payload - 4)));
    const int fd = open(attributeFile, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, text, static_cast<std::size_t>(length)) == length;
    return close(fd) == 0 && written;
}

// Answers one record from `fd`; false when the peer is gone.
bool Serve(int fd) {
    unsigned char record[floorwire::kMaxRecord];
    const ssize_t n = recv(fd, record, sizeof record, 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    if (n < static_cast<ssize_t>(floorwire::kHeaderSize) || record[3] != floorwire::kTypeRequest) return true;
    Note('q');
    // A failed write is a failed request: the bench's client then stops.
    if (attributeFile != nullptr && !WriteAttribute(record, n)) return false;
    unsigned char reply[floorwire::kOkReplySize] = {};
    floorwire::PutHeader(reply, floorwire::kTypeReply, 0, floorwire::GetU32(record + 8), 4);
    // Noted before the send: once it is sent, the client may run before
    // this server does again.
    Note('r');
    return send(fd, reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
}

enum class Signal { None, Stop, Stamps, Failed };

// The signal waiting on `signals` (a signalfd), if any.
Signal ReadSignal(int signals) {
    signalfd_siginfo info{};
    const ssize_t n = read(signals, &info, sizeof info);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Signal::None;
    if (n != static_cast<ssize_t>(sizeof info)) return Signal::Failed;
    return static_cast<int>(info.ssi_signo) == SIGUSR1 ? Signal::Stamps : Signal::Stop;
}

// Serves until SIGTERM or SIGINT (0), a failure or the idle bound (1).
// fds[0] is the signalfd, then the listeners, then the connections.
int Run(const std::vector<int>& listeners, int signals) {
    std::vector<pollfd> fds{pollfd{signals, POLLIN, 0}};
    for (int fd : listeners) fds.push_back(pollfd{fd, POLLIN, 0});
    const std::size_t firstConnection = fds.size();
    for (;;) {
        const int rc = poll(fds.data(), fds.size(), kIdleBoundSeconds * 1000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return 1;
        bool closed = false;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (i < firstConnection) {
                const int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    Note('a');
                    fds.push_back(pollfd{client, POLLIN, 0});
                }
            } else if (!Serve(fds[i].fd)) {
                Note('c');
                close(fds[i].fd);
                fds[i].fd = -1;  // poll skips it; removed below
                closed = true;
            }
        }
        // After the connections: the stamps of a client that has gone
        // include its connection's close.
        if (fds[0].revents != 0) {
            const Signal signal = ReadSignal(signals);
            if (signal == Signal::Stop) return 0;
            if (signal == Signal::Failed || (signal == Signal::Stamps && !PrintStamps())) return 1;
        }
        if (!closed) continue;
        std::vector<pollfd> open;
        for (const pollfd& entry : fds) {
            if (entry.fd >= 0) open.push_back(pollfd{entry.fd, POLLIN, 0});
        }
        fds.swap(open);
    }
}

// SIGTERM, SIGINT and SIGUSR1 blocked and taken through a signalfd; -1
// when they cannot be.
int TakeSignals() {
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGINT);
    sigaddset(&taken, SIGUSR1);
    if (sigprocmask(SIG_BLOCK, &taken, nullptr) != 0) return -1;
    return signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "--stamps") == 0) {
            stamping = true;
            stamps.reserve(4096);
        } else if (std::strcmp(argv[first], "--write") == 0 && first + 1 < argc) {
            attributeFile = argv[++first];
        } else {
            break;
        }
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: bench_floor_server [--stamps] [--write FILE] DIR NAME [NAME...]\n");
        return 2;
    }
    const char* dir = argv[first];
    const int signals = TakeSignals();
    if (signals < 0) return 1;
    std::vector<int> listeners;
    for (int i = first + 1; i < argc; ++i) {
        const int fd = ListenAt(dir, argv[i]);
        if (fd < 0) {
            std::fprintf(stderr, "bench_floor_server: cannot listen at %s/%s: %s\n", dir, argv[i],
                         std::strerror(errno));
            return 1;
        }
        listeners.push_back(fd);
    }
    if (std::printf("ready\n") < 0 || std::fflush(stdout) != 0) return 1;
    const int status = Run(listeners, signals);
    for (int i = first + 1; i < argc; ++i) {
        char path[sizeof(sockaddr_un::sun_path) + 1];
        std::snprintf(path, sizeof path, "%s/%s", dir, argv[i]);
        unlink(path);
    }
    return status;
}
