/*
 * Wraps Unix-domain sequenced-packet sockets, each made non-blocking and close-on-exec, that are
 * named by a path. Listen claims a path, and it takes over an existing socket file only when a
 * probe connection to it is refused; Connect and Accept open the other ends. Send and Receive move
 * whole records, and Send waits up to a timeout for room. PeerAllowed and PeerClosed ask about the
 * other side, and Close releases a descriptor and marks it -1.
 */
#include "Socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace sock {

namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path also needs room for its terminating NUL, so a path as long as sun_path is refused.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int NewSocket() { return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// A socket file nobody listens on is what a killed process leaves behind.
bool IsStale(const sockaddr_un& address) {
    int probe = NewSocket();
    if (probe < 0) return false;
    // The probe is non-blocking, so a listening socket answers at once. Only ECONNREFUSED counts
    // as stale; any other error leaves the file alone.
    const int rc = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int err = errno;
    Close(probe);
    return rc != 0 && err == ECONNREFUSED;
}

}  // namespace

int Connect(const std::string& path) {
    sockaddr_un address{};
    if (!FillAddress(path, address)) return -1;
    int fd = NewSocket();
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        Close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int Listen(const std::string& path) {
    sockaddr_un address{};
    if (!FillAddress(path, address)) return -1;
    int fd = NewSocket();
    if (fd < 0) return -1;
    int rc = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno == EADDRINUSE) {
        if (IsStale(address)) {
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                rc = -1;
            } else {
                rc = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            }
        } else {
            // IsStale's own connect changed errno, so the in-use error is put back for the caller.
            errno = EADDRINUSE;
        }
    }
    if (rc != 0 || listen(fd, 64) != 0) {
        const int err = errno;
        Close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int Accept(int listenFd) { return accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

bool PeerAllowed(int fd, uid_t* peerUid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    if (peerUid != nullptr) *peerUid = credentials.uid;
    return credentials.uid == geteuid() || credentials.uid == 0;
}

bool Send(int fd, const std::vector<unsigned char>& record, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A sequenced-packet send is all or nothing, so any count short of the record means the
        // record did not fit.
        const ssize_t n = send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(record.size())) return true;
        if (n >= 0) {
            errno = EMSGSIZE;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd waitFor{fd, POLLOUT, 0};
        // Waits for room, but only until the deadline. Readiness, a timeout or a signal all loop
        // back to try the send again.
        if (poll(&waitFor, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
}

long Receive(int fd, unsigned char* buffer, std::size_t capacity) {
    for (;;) {
        // With MSG_TRUNC the result is the record's full length even when only `capacity` bytes
        // were stored, so a caller spots an oversized record by comparing with `capacity`. A -1
        // leaves errno set, EAGAIN included.
        const ssize_t n = recv(fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool PeerClosed(int fd) {
    pollfd probe{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&probe, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A socket that cannot even be polled is of no further use either.
    if (ready < 0) return true;
    return (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Resets the descriptor to -1, so a second Close does nothing and callers can test fd >= 0 for an
// open socket.
void Close(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace sock
