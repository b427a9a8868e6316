// A client of a simulated service that speaks the wire format by hand, so a
// test controls exactly when it connects, sends, reads and closes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Wire.h"

namespace testsupport {

// Opens one SOCK_SEQPACKET connection to a Unix-domain path at construction, and each send or recv
// on it then moves one whole wire record. Request packs the arguments as words into a Request
// record. ReadStatus and ReadEvent poll against a single deadline, parse each message and pass
// over those of the other kind, so a test needs no background reader. ClosedByPeer looks only for
// hangup. Close or the destructor closes the descriptor and sets it to -1.
class RawClient {
public:
    explicit RawClient(const std::string& path) : fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A failed socket or a path too long for sun_path leaves connected false and skips
        // connect; a descriptor that was opened is still closed by the destructor.
        if (fd < 0 || path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected; }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // True only when the whole record went out in one send. MSG_NOSIGNAL makes sending to a closed
    // peer fail instead of raising SIGPIPE.
    bool Request(wire::Op op, std::uint32_t sequence, const std::vector<std::uint32_t>& args) {
        const auto payload = wire::PackWords(args);
        const auto record = wire::Build(wire::MessageType::Request, 0, static_cast<std::uint16_t>(op), sequence,
                                        payload.data(), payload.size());
        return send(fd, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size());
    }

    // The status of the next reply; false when none came within `timeout`.
    bool ReadStatus(std::chrono::milliseconds timeout, int& status) {
        // Sized to the largest message, so one recv on this socket takes a whole record.
        std::vector<unsigned char> buffer(wire::kMaxMessage);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The deadline is fixed once before the loop, so messages that are passed over use up the
        // same time budget instead of restarting it.
        while (WaitReadable(deadline)) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // Zero is the peer's orderly close; that and an error both end the wait with false.
            if (n <= 0) return false;
            wire::Header header;
            if (wire::Parse(buffer.data(), static_cast<std::size_t>(n), header) != wire::ParseResult::Ok) return false;
            // Events, and replies too short to hold a status word, are dropped. The status is the
            // first 32-bit word after the header.
            if (header.type != wire::MessageType::Reply || header.payloadLength < 4) continue;
            status = static_cast<int>(wire::GetU32(buffer.data() + wire::kHeaderSize));
            return true;
        }
        return false;
    }

    // The payload of the next event; false when none came within `timeout`
    // (replies before it are passed over).
    bool ReadEvent(std::chrono::milliseconds timeout, std::vector<unsigned char>& payload) {
        std::vector<unsigned char> buffer(wire::kMaxMessage);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (WaitReadable(deadline)) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) return false;
            wire::Header header;
            if (wire::Parse(buffer.data(), static_cast<std::size_t>(n), header) != wire::ParseResult::Ok) return false;
            // Replies and any other type are dropped, so a ReadEvent issued after Request also
            // consumes that request's reply.
            if (header.type != wire::MessageType::Event) continue;
            payload.assign(buffer.begin() + wire::kHeaderSize,
                           buffer.begin() + wire::kHeaderSize + header.payloadLength);
            return true;
        }
        return false;
    }

    // The service closed this connection within `timeout` (queued messages
    // may still be unread).
    bool ClosedByPeer(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Asks for no events, so poll wakes only for conditions such as hangup or error.
            pollfd probe{fd, 0, 0};  // POLLHUP is reported whatever is asked
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The time left is recomputed on each pass, so a poll that wakes without hangup
            // retries only for what remains.
            if (left.count() <= 0) return false;
            if (poll(&probe, 1, static_cast<int>(left.count())) > 0 && (probe.revents & POLLHUP) != 0) return true;
        }
    }

private:
    // False when the deadline has passed, or when poll reports nothing (timeout or error) in the
    // time left.
    bool WaitReadable(std::chrono::steady_clock::time_point deadline) const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd probe{fd, POLLIN, 0};
        return left.count() > 0 && poll(&probe, 1, static_cast<int>(left.count())) > 0;
    }

    int fd;
    bool connected = false;
};

}  // namespace testsupport
