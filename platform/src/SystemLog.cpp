#include "SystemLog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

// The logger has no room for this record now (or it is too big for it):
// the connection itself is fine.
bool LoggerBusy(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM || error == EMSGSIZE;
}

// "Mmm dd hh:mm:ss", month names of the C locale whatever the process's
// locale, as syslog(3) stamps its records.
std::string Formatted(const std::tm& local) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char stamp[32];
    (void)std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[(local.tm_mon % 12 + 12) % 12],
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

std::string TimestampNow() {
    timespec now{};
    // An unreadable clock still leaves a well-formed record.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return Formatted(std::tm{});
    return SystemLogTimestamp(now.tv_sec);
}

}  // namespace

std::string SystemLogTimestamp(std::time_t when) {
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return Formatted(std::tm{});
    return Formatted(local);
}

std::string SystemLogDatagram(int priority, const std::string& tag, const std::string& text) {
    std::string datagram = "<" + std::to_string(priority) + ">" + TimestampNow() + " ";
    datagram.reserve(datagram.size() + tag.size() + 2 + text.size());
    datagram += tag;
    datagram += ": ";
    datagram += text;
    return datagram;
}

SystemLogSocket::SystemLogSocket(std::string socketPath) : path(std::move(socketPath)) {}

SystemLogSocket::~SystemLogSocket() { Disconnect(); }

bool SystemLogSocket::Send(int priority, const std::string& tag, const std::string& text, Clock::time_point now) {
    if (fd < 0 && !Connect(now)) {
        ++dropped;
        return false;
    }
    const std::string body = dropped == 0 ? text : text + " [earlier records dropped: " + std::to_string(dropped) + "]";
    const std::string datagram = SystemLogDatagram(priority, tag, body);
    bool sent = SendNow(datagram);
    if (!sent && !LoggerBusy(errno)) {
        // The logger went away or was restarted: its socket is a new one.
        Disconnect();
        sent = Connect(now) && SendNow(datagram);
    }
    if (!sent) {
        ++dropped;
        return false;
    }
    dropped = 0;
    return true;
}

bool SystemLogSocket::Reachable(Clock::time_point now) {
    if (fd >= 0 || Connect(now)) return true;
    ++dropped;
    return false;
}

bool SystemLogSocket::Connect(Clock::time_point now) {
    if (attempted && now - lastAttempt < kReconnectInterval) return false;
    attempted = true;
    lastAttempt = now;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Most attempts find no logger (a device or test machine without one):
    // looking its socket up says so for a fraction of what making a socket
    // and freeing it again costs, once a second for the whole run.
    if (faccessat(AT_FDCWD, address.sun_path, F_OK, AT_EACCESS) != 0) return false;
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Disconnect();
        return false;
    }
    return true;
}

void SystemLogSocket::Disconnect() {
    if (fd < 0) return;
    const int saved = errno;
    (void)close(fd);  // nothing to do about a failed close of a socket we drop
    fd = -1;
    errno = saved;
}

bool SystemLogSocket::SendNow(const std::string& datagram) const {
    for (;;) {
        const ssize_t n = send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return true;  // a datagram goes whole or not at all
        if (errno != EINTR) return false;
    }
}
