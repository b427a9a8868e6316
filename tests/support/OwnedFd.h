// Descriptors and socket addresses for tests that talk to sockets directly.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace testsupport {

// A descriptor closed at the end of its scope too, so a failed assertion
// that returns from a test early leaks none.
class OwnedFd {
public:
    explicit OwnedFd(int descriptor) : fd(descriptor) {}
    ~OwnedFd() { Close(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int Get() const { return fd; }
    void Close() {
        if (fd >= 0) (void)close(fd);
        fd = -1;
    }

private:
    int fd;
};

// A Unix-domain address for `path`; false when the path does not fit one.
inline bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace testsupport
