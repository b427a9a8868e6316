// Small wrappers over the Unix-domain SOCK_SEQPACKET calls that endpoints
// and services share. Every function reports failure by return value and
// leaves errno describing it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sock {

// Connects to the socket at `path`; returns a non-blocking, close-on-exec
// descriptor or -1.
int Connect(const std::string& path);

// Binds and listens at `path`. Only what a killed process of this user
// leaves behind is replaced: a socket (not a link to one) owned by this user
// that refuses connections. Anything else at `path` is left alone and the
// call fails: a live socket with EADDRINUSE, any other file with EEXIST. On
// either failure `occupant` (when given) says what is there, e.g. "a
// regular file" or "a socket of uid 65534", for the log.
int Listen(const std::string& path, std::string* occupant = nullptr);

// Accepts one connection as a non-blocking, close-on-exec descriptor; -1
// when none is pending or on error.
int Accept(int listenFd);

// The peer is this process's own user or root.
bool PeerAllowed(int fd, uid_t* peerUid = nullptr);

// Sends one record, waiting at most `timeoutMs` for room; false on failure
// (errno ETIMEDOUT when the peer did not drain its queue in time).
bool Send(int fd, const std::vector<unsigned char>& record, int timeoutMs);

// Receives one record without waiting. Returns its full size (which may
// exceed `capacity`: the record was truncated), 0 when the peer closed, or
// -1 (errno EAGAIN when nothing is queued).
long Receive(int fd, unsigned char* buffer, std::size_t capacity);

// Makes `fd` wait in ReceiveWaiting for `timeoutMs` (> 0). The kernel ends
// that wait late: it counts it in whole ticks, and a longer one on a
// coarser timer (up to about an eighth of `timeoutMs` late). The descriptor
// becomes blocking; every other call here still never waits on it beyond
// its own bound.
bool SetReceiveTimeout(int fd, int timeoutMs);

// Receives one record, waiting for the timeout SetReceiveTimeout gave (and
// what the kernel adds to it): a blocking receive, one system call where a
// wait and a read are two.
// Returns as Receive does; -1 with errno EAGAIN when the time ran out, or
// EINTR when a signal handler ran.
long ReceiveWaiting(int fd, unsigned char* buffer, std::size_t capacity);

// The peer has closed its end (checked now, without waiting).
bool PeerClosed(int fd);

// Closes a descriptor, retrying nothing (close(2) must not be retried).
void Close(int& fd);

}  // namespace sock
