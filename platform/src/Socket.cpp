/*
 * Wraps non-blocking, close-on-exec AF_UNIX SOCK_SEQPACKET sockets: connecting, listening with
 * removal of a stale socket file, accepting, checking the peer's uid, and sending and receiving
 * whole records. Failing calls return -1 or false with errno giving the cause, and errno is saved
 * around any Close that could change it. SetReceiveTimeout switches a socket to blocking reads for
 * ReceiveWaiting.
 */
#include "Socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "MonotonicClock.h"

namespace sock {

namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path so that the copy below, terminating zero included,
    // fits.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int NewSocket() { return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// Nobody accepts on the socket at `address`: its listener is gone.
bool RefusesConnections(const sockaddr_un& address) {
    int probe = NewSocket();
    if (probe < 0) return false;
    const int rc = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int err = errno;
    Close(probe);
    // Only ECONNREFUSED counts as a dead listener; any other outcome, a successful connect
    // included, leaves the socket treated as live.
    return rc != 0 && err == ECONNREFUSED;
}

std::string KindOf(const struct stat& info) {
    switch (info.st_mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFIFO: return "a FIFO";
        case S_IFDIR: return "a directory";
        case S_IFLNK: return "a symbolic link";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFSOCK: return "a socket of uid " + std::to_string(info.st_uid);
        default: return "a file of unknown type";
    }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes what lies at the path when it is a stale socket of ours (see
// Listen). lstat, not stat: a link is never followed, so nothing outside
// the directory can be reached through one. False, with errno and
// `occupant` set, when the path holds anything else.
bool RemoveStaleSocket(const std::string& path, const sockaddr_un& address, std::string* occupant) {
    struct stat before {};
    // An lstat error other than ENOENT returns false with lstat's errno and leaves occupant unset.
    if (lstat(path.c_str(), &before) != 0) return errno == ENOENT;  // gone meanwhile: free
    std::string kind = KindOf(before);
    // A socket of another uid, like every other file type, falls to the final branch and is left
    // in place with EEXIST.
    const bool oursSocket = S_ISSOCK(before.st_mode) && before.st_uid == geteuid();
    if (oursSocket && !RefusesConnections(address)) {
        kind = "a live socket";
        errno = EADDRINUSE;
    } else if (oursSocket) {
        // The probe took a moment: remove only the file it was made against.
        struct stat after {};
        if (lstat(path.c_str(), &after) != 0) return errno == ENOENT;
        // A file that vanished meanwhile still counts as removed, through ENOENT.
        if (SameFile(before, after)) return unlink(path.c_str()) == 0 || errno == ENOENT;
        kind = KindOf(after);
        errno = EEXIST;
    } else {
        errno = EEXIST;
    }
    if (occupant != nullptr) *occupant = kind;
    return false;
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

int Listen(const std::string& path, std::string* occupant) {
    sockaddr_un address{};
    if (!FillAddress(path, address)) return -1;
    int fd = NewSocket();
    if (fd < 0) return -1;
    int rc = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Only EADDRINUSE triggers the stale-socket check, and the bind is retried just once after a
    // removal.
    if (rc != 0 && errno == EADDRINUSE) {
        rc = RemoveStaleSocket(path, address, occupant)
                 ? bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)
                 : -1;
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
    // Only a peer running as this process's effective uid or as root is allowed; its uid is
    // reported either way.
    return credentials.uid == geteuid() || credentials.uid == 0;
}

bool Send(int fd, const std::vector<unsigned char>& record, int timeoutMs) {
    using Clock = MonotonicClock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const ssize_t n = send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A partial count is reported as EMSGSIZE rather than retried, since the rest could not
        // follow as part of the same record.
        if (n == static_cast<ssize_t>(record.size())) return true;
        if (n >= 0) {
            errno = EMSGSIZE;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // The time left is recomputed after every wait, so with a timeout of 250 ms all retries
        // together stop after about 250 ms. With 0, a single attempt that meets a full buffer ends
        // in ETIMEDOUT.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd waitFor{fd, POLLOUT, 0};
        if (poll(&waitFor, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
}

long Receive(int fd, unsigned char* buffer, std::size_t capacity) {
    for (;;) {
        // MSG_TRUNC makes the result the record's full length even when it exceeds capacity, so a
        // caller can detect truncation by comparing the two. With nothing queued, it returns -1
        // with EAGAIN.
        const ssize_t n = recv(fd, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool SetReceiveTimeout(int fd, int timeoutMs) {
    if (timeoutMs <= 0) {  // 0 would mean no bound at all
        errno = EINVAL;
        return false;
    }
    // For example, 1500 ms becomes 1 s and 500000 µs.
    const timeval bound{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) return false;
    const int flags = fcntl(fd, F_GETFL);
    // O_NONBLOCK is cleared so that recv in ReceiveWaiting waits, up to the timeout, for a record.
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

long ReceiveWaiting(int fd, unsigned char* buffer, std::size_t capacity) {
    return static_cast<long>(recv(fd, buffer, capacity, MSG_TRUNC));
}

bool PeerClosed(int fd) {
    pollfd probe{fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&probe, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A socket that cannot even be polled is of no further use either.
    if (ready < 0) return true;
    // Only a hangup, an error or an invalid descriptor counts; a socket with data pending and none
    // of these is not reported closed.
    return (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Close(int& fd) {
    if (fd >= 0) {
        // The descriptor is reset to -1, so a second Close on the same variable does nothing.
        close(fd);
        fd = -1;
    }
}

}  // namespace sock
