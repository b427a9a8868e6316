#include "DirectoryWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ErrnoText.h"
#include "LogClient.h"
#include "Protocol.h"
#include "Socket.h"

namespace {

constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;

}  // namespace

bool DirectoryWatch::Start(const std::string& watchOwner, const std::string& watched,
                           std::chrono::milliseconds fallback) {
    if (fd >= 0) return true;
    owner = watchOwner;
    directory = watched;
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        VIVU_LOG(protocol::log_level::kWarning, owner << ": cannot watch " << directory
                                                      << " (inotify: " << errno_text::Describe(errno)
                                                      << "); reconnecting every " << fallback.count() << " ms");
        return false;
    }
    if (inotify_add_watch(fd, directory.c_str(), kWatchedEvents) < 0) {
        VIVU_LOG(protocol::log_level::kWarning, owner << ": cannot watch " << directory << ": "
                                                      << errno_text::Describe(errno) << "; reconnecting every "
                                                      << fallback.count() << " ms");
        sock::Close(fd);
        return false;
    }
    return true;
}

void DirectoryWatch::Stop() { sock::Close(fd); }

void DirectoryWatch::Read(const std::function<void(const char* name)>& appeared) {
    // Large enough for several events with names (NAME_MAX each at most),
    // aligned as struct inotify_event requires.
    alignas(inotify_event) char events[4096];
    bool gone = false;
    for (;;) {
        const ssize_t n = read(fd, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;  // drained
        if (n <= 0) {
            // A watch that cannot be read would wake every wait: the
            // fallback retries serve alone from here.
            VIVU_LOG(protocol::log_level::kWarning,
                     owner << ": watch of " << directory << " failed: " << errno_text::Describe(n < 0 ? errno : EIO));
            Stop();
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event header{};
            std::memcpy(&header, events + at, sizeof header);
            // A full queue lost events: any name may have appeared.
            if ((header.mask & IN_Q_OVERFLOW) != 0) appeared(nullptr);
            if (header.len != 0) appeared(events + at + sizeof header);
            at += static_cast<ssize_t>(sizeof header + header.len);
            // The directory itself went away: the watch is gone with it.
            if ((header.mask & IN_IGNORED) != 0) gone = true;
        }
        if (gone) {
            Stop();
            return;
        }
    }
}
