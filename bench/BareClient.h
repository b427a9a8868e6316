// The floors' client side: one SOCK_SEQPACKET connection to a service, a
// hello, then blocking send + recv of records written by hand (FloorWire.h).
// No project code, so that what it costs is the system calls alone.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "FloorWire.h"

namespace bench {

class BareClient {
public:
    // Connects to the service at `path`; Ok() says whether it could. A
    // reply waited for longer than `boundSeconds` is a failed exchange.
    explicit BareClient(const std::string& path, int boundSeconds = 5) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const timeval bound{boundSeconds, 0};
        unsigned char hello[floorwire::kHeaderSize + 9];
        std::memcpy(hello + floorwire::kHeaderSize, "bench_raw", 9);
        const std::size_t size = floorwire::PutHeader(hello, floorwire::kTypeHello, 0, 0, 9);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            send(fd, hello, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            Close();
        }
    }
    ~BareClient() { Close(); }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;
    bool Ok() const { return fd >= 0; }

    // One request of `op` with `count` word arguments and its reply; true
    // when the reply accepted it with no outputs.
    bool Exchange(std::uint16_t op, const std::uint32_t* args, std::size_t count) {
        if (count > kMaxArgs) return false;
        ++sequence;
        const std::size_t size = floorwire::PutRequest(request, op, sequence, args, count);
        if (send(fd, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
        const ssize_t n = recv(fd, reply, sizeof reply, 0);
        return floorwire::IsOkReply(reply, static_cast<long>(n), sequence);
    }

    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

private:
    static constexpr std::size_t kMaxArgs = 4;
    int fd = -1;
    std::uint32_t sequence = 0;
    unsigned char request[floorwire::kHeaderSize + 4 * kMaxArgs] = {};
    unsigned char reply[floorwire::kMaxRecord] = {};
};

}  // namespace bench
