// bench_floor_server [--write FILE] DIR NAME [NAME...]
//
// The bare server that the hold and request figures are measured against:
// listens on SOCK_SEQPACKET sockets DIR/NAME, answers every request at once
// with status 0 and ignores everything else. One thread, one poll loop, a
// blocking recv per ready connection: the least a service can do. Prints
// "ready" once every socket listens; ends on SIGTERM or SIGINT, or when
// nothing has arrived for 10 minutes. Plain C++ and POSIX only.
//
// With --write, each request first writes its last argument, in decimal,
// to FILE (open, write, close): the least a service whose request sets a
// kernel attribute (a backlight's brightness) can do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FloorWire.h"

namespace {

constexpr int kIdleBoundMs = 600 * 1000;

volatile sig_atomic_t stopRequested = 0;
const char* attributeFile = nullptr;  // --write
void OnStop(int) { stopRequested = 1; }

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
    // A failed write is a failed request: the bench's client then stops.
    if (attributeFile != nullptr && !WriteAttribute(record, n)) return false;
    unsigned char reply[floorwire::kOkReplySize] = {};
    floorwire::PutHeader(reply, floorwire::kTypeReply, 0, floorwire::GetU32(record + 8), 4);
    return send(fd, reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
}

int Run(const std::vector<int>& listeners) {
    std::vector<pollfd> fds;
    for (int fd : listeners) fds.push_back(pollfd{fd, POLLIN, 0});
    while (!stopRequested) {
        const int rc = poll(fds.data(), fds.size(), kIdleBoundMs);
        if (rc == 0) return 1;
        if (rc < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        bool closed = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (i < listeners.size()) {
                const int client = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) fds.push_back(pollfd{client, POLLIN, 0});
            } else if (!Serve(fds[i].fd)) {
                close(fds[i].fd);
                fds[i].fd = -1;  // poll skips it; removed below
                closed = true;
            }
        }
        if (!closed) continue;
        std::vector<pollfd> open;
        for (const pollfd& entry : fds) {
            if (entry.fd >= 0) open.push_back(pollfd{entry.fd, POLLIN, 0});
        }
        fds.swap(open);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--write") == 0) {
        attributeFile = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_floor_server [--write FILE] DIR NAME [NAME...]\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) return 1;
    std::vector<int> listeners;
    for (int i = 2; i < argc; ++i) {
        const int fd = ListenAt(argv[1], argv[i]);
        if (fd < 0) {
            std::fprintf(stderr, "bench_floor_server: cannot listen at %s/%s: %s\n", argv[1], argv[i],
                         std::strerror(errno));
            return 1;
        }
        listeners.push_back(fd);
    }
    if (std::printf("ready\n") < 0 || std::fflush(stdout) != 0) return 1;
    const int status = Run(listeners);
    for (int i = 2; i < argc; ++i) {
        char path[sizeof(sockaddr_un::sun_path) + 1];
        std::snprintf(path, sizeof path, "%s/%s", argv[1], argv[i]);
        unlink(path);
    }
    return status;
}
