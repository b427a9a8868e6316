// A stand-in for the system logger: an AF_UNIX datagram socket bound at a
// path of the test's choosing, read only when the test asks (so its queue
// fills when the test stops reading, as a stalled logger's does).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ErrnoText.h"

namespace testsupport {

class FakeSystemLogger {
public:
    explicit FakeSystemLogger(std::string socketPath) : path(std::move(socketPath)) { Listen(); }
    ~FakeSystemLogger() { Stop(); }
    FakeSystemLogger(const FakeSystemLogger&) = delete;
    FakeSystemLogger& operator=(const FakeSystemLogger&) = delete;

    bool Listening() const { return fd >= 0; }
    const std::string& Path() const { return path; }

    // Closes the socket and removes its file, as a logger that exits.
    void Stop() {
        if (fd < 0) return;
        EXPECT_EQ(0, close(fd));
        fd = -1;
        EXPECT_EQ(0, unlink(path.c_str())) << errno_text::Describe(errno);
    }

    // Binds a new socket at the path, as a logger that (re)starts.
    void Listen() {
        Stop();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << errno_text::Describe(errno);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address))
            << errno_text::Describe(errno);
    }

    // The next datagram, waiting at most `timeout` for it.
    std::optional<std::string> Next(std::chrono::milliseconds timeout) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(timeout.count()));
        if (ready <= 0) return std::nullopt;
        return Receive();
    }

    // Every datagram queued now, in order.
    std::vector<std::string> Drain() {
        std::vector<std::string> all;
        for (std::optional<std::string> one = Receive(); one; one = Receive()) all.push_back(*one);
        return all;
    }

private:
    std::optional<std::string> Receive() {
        std::vector<char> buffer(std::size_t{64} * 1024);
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        return std::string(buffer.data(), static_cast<std::size_t>(n));
    }

    std::string path;
    int fd = -1;
};

}  // namespace testsupport
