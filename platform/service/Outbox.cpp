/*
 * Queues length-prefixed records in one byte vector and sends them to a socket without blocking.
 * Each record goes out in its own send call. `head` marks the first unsent record, and Compact
 * erases everything before it.
 */
#include "Outbox.h"

#include <sys/socket.h>

#include <cerrno>

namespace ipc {

namespace {

constexpr std::size_t kLengthSize = 2;
// Emptied buffers larger than this give their memory back.
constexpr std::size_t kKeptCapacity = 64u << 10;

}  // namespace

bool Outbox::Push(const unsigned char* record, std::size_t size) {
    // A record needs two length bytes plus its own bytes within kMaxBytes, on top of what is still
    // unsent. For example, 5 unsent bytes and a 10-byte record need 17.
    if (size > 0xFFFF || bytes.size() - head + kLengthSize + size > kMaxBytes) return false;
    // Sent bytes go once they are half the buffer: the cost stays linear.
    if (head > 0 && head >= bytes.size() / 2) Compact();
    bytes.push_back(static_cast<unsigned char>(size >> 8));
    bytes.push_back(static_cast<unsigned char>(size));
    bytes.insert(bytes.end(), record, record + size);
    return true;
}

bool Outbox::Flush(int fd) {
    while (!Empty()) {
        const std::size_t size = (static_cast<std::size_t>(bytes[head]) << 8) | bytes[head + 1];
        // Only the record's bytes are sent; the two-byte length is bookkeeping and never goes out.
        const ssize_t sent = send(fd, bytes.data() + head + kLengthSize, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        head += kLengthSize + size;
    }
    if (Empty()) Compact();
    return true;
}

void Outbox::Compact() {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
    if (bytes.empty() && bytes.capacity() > kKeptCapacity) std::vector<unsigned char>().swap(bytes);
}

}  // namespace ipc
