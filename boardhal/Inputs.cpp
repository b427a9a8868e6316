#include "Inputs.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Devices.h"
#include "ErrnoText.h"
#include "LogClient.h"
#include "Protocol.h"

namespace board {

namespace {

using protocol::log_level::kError;
using protocol::log_level::kNotice;
using protocol::log_level::kWarning;

// What in a watched directory may bring a device or take one away: a node
// or link made, removed, renamed, or its permissions set (udev does that
// after the kernel made the node); the directory itself going.
constexpr std::uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The kernel's event nodes are /dev/input/eventN.
constexpr char kEventNodePrefix[] = "event";
// Enough for a frame or two of a busy device per wake-up; more waits for
// the next turn of the loop, so that requests are served in between.
constexpr std::size_t kEventsPerRead = 64;

std::string Parent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& directory, const std::string& name) { return directory + "/" + name; }

// The device's name as its driver gives it.
std::string DriverName(const Sysfs& sysfs, const std::string& node) {
    std::string name;
    return sysfs.Read(Join(Join(kernel::kInputClass, node), "device/name"), name) == 0 ? name : std::string();
}

std::int64_t NowUs(clockid_t clock) {
    timespec now{};
    (void)clock_gettime(clock, &now);  // cannot fail for the clocks used here
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The keys the device holds down now; false with errno set when it cannot
// tell.
bool ReadHeldKeys(int fd, KeyState& held) {
    unsigned long words[KEY_CNT / (CHAR_BIT * sizeof(unsigned long)) + 1] = {};
    if (ioctl(fd, EVIOCGKEY(sizeof words), words) < 0) return false;
    held = KeyStateFromWords(words, sizeof words / sizeof words[0]);
    return true;
}

// Event timestamps on the monotonic clock, so that setting the time of
// day cannot stretch or shrink a press. A device that refuses keeps the
// kernel's default, the time of day.
clockid_t UseMonotonicClock(int fd) {
    int clock = CLOCK_MONOTONIC;
    return ioctl(fd, EVIOCSCLOCKID, &clock) == 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

}  // namespace

Inputs::Inputs(ipc::ServiceHost& host, const Sysfs& sysfs, const Board& board, Publish publish)
    : host(host), sysfs(sysfs), board(board), publish(std::move(publish)) {}

Inputs::~Inputs() {
    while (!devices.empty()) {
        host.Unwatch(devices.begin()->first);
        (void)close(devices.begin()->first);  // read-only: nothing is lost
        devices.erase(devices.begin());
    }
    if (inotifyFd >= 0) {
        host.Unwatch(inotifyFd);
        (void)close(inotifyFd);
    }
}

std::vector<std::string> Inputs::Start() {
    if (board.inputs.empty()) return {};
    inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) {
        VIVU_LOG(kError, "input devices that come later go unnoticed: inotify: " << errno_text::Describe(errno));
    } else {
        host.Watch(inotifyFd, [this] { DirectoryChanged(); });
        for (const std::string& directory : Directories()) EnsureWatched(directory);
    }
    Rescan();
    std::vector<std::string> missing;
    for (const InputDevice& config : board.inputs) {
        if (HasOpen(config)) continue;
        missing.push_back(config.Describe() + ": not found (" +
                          (config.path.empty() ? kernel::kInputNodes : config.path) + ")");
    }
    return missing;
}

// /dev/input for the devices found by name, and the directory of each
// path the board file gives.
std::set<std::string> Inputs::Directories() const {
    std::set<std::string> directories;
    for (const InputDevice& config : board.inputs) {
        directories.insert(config.path.empty() ? kernel::kInputNodes : Parent(config.path));
    }
    return directories;
}

// A directory that is not there yet (the kernel removes /dev/input with
// its last device) is waited for in its parent.
void Inputs::EnsureWatched(const std::string& directory) {
    const bool watched =
        std::any_of(watches.begin(), watches.end(), [&](const auto& watch) { return watch.second == directory; });
    if (watched || inotifyFd < 0) return;
    const int wd = sysfs.AddWatch(inotifyFd, directory, kDirectoryEvents);
    if (wd >= 0) {
        watches[wd] = directory;
    } else if ((errno == ENOENT || errno == ENOTDIR) && directory != "/") {
        EnsureWatched(Parent(directory));
    } else {
        VIVU_LOG(kError, "input devices in " << directory << " go unnoticed: " << errno_text::Describe(errno));
    }
}

void Inputs::DirectoryChanged() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = read(inotifyFd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EAGAIN: all read
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const auto watch = watches.find(event->wd);
            if (watch == watches.end()) continue;
            const std::string path = event->len > 0 ? Join(watch->second, event->name) : watch->second;
            if ((event->mask & IN_IGNORED) != 0) watches.erase(watch);
            if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) == 0) continue;
            for (auto device = devices.begin(); device != devices.end();) {
                const auto next = std::next(device);
                if (device->second.path == path) Close(device, "removed");
                device = next;
            }
        }
    }
    for (const std::string& directory : Directories()) EnsureWatched(directory);
    Rescan();
}

// Opens each device of the board file that is there and not open yet.
void Inputs::Rescan() {
    std::vector<std::string> nodes;
    (void)sysfs.List(kernel::kInputNodes, nodes);  // none there: nothing to open
    for (const InputDevice& config : board.inputs) {
        if (!config.path.empty()) {
            if (!HasOpen(config) && sysfs.Exists(config.path)) Open(config, config.path);
            continue;
        }
        for (const std::string& node : nodes) {
            const std::string path = Join(kernel::kInputNodes, node);
            if (node.compare(0, sizeof kEventNodePrefix - 1, kEventNodePrefix) != 0 || IsOpen(path)) continue;
            if (DriverName(sysfs, node) == config.name) Open(config, path);
        }
    }
}

bool Inputs::IsOpen(const std::string& path) const {
    return std::any_of(devices.begin(), devices.end(), [&](const auto& entry) { return entry.second.path == path; });
}

bool Inputs::HasOpen(const InputDevice& config) const {
    return std::any_of(devices.begin(), devices.end(),
                       [&](const auto& entry) { return entry.second.config == &config; });
}

void Inputs::Open(const InputDevice& config, const std::string& path) {
    const int fd = sysfs.OpenReadOnly(path);
    if (fd < 0) {
        VIVU_LOG(kWarning,
                 "input " << config.Describe() << ": cannot open " << path << ": " << errno_text::Describe(errno));
        return;
    }
    Device device{&config, path, fd, UseMonotonicClock(fd), KeyTracker(config.keys), false, {}};
    KeyState held;
    if (!ReadHeldKeys(fd, held)) {
        VIVU_LOG(kWarning, "input " << config.Describe() << ": " << path
                                    << ": cannot tell which keys are down: " << errno_text::Describe(errno));
    }
    device.tracker.Start(held, NowUs(device.clock));
    Device& opened = devices.emplace(fd, std::move(device)).first->second;
    host.Watch(fd, [this, fd] { Read(fd); });
    VIVU_LOG(kNotice, "input " << config.Describe() << ": " << path << " opened");
    if (grabbing && config.HasFrontPanelButtons()) (void)SetGrab(opened, true);
}

void Inputs::Read(int fd) {
    const auto found = devices.find(fd);
    if (found == devices.end()) return;
    Device& device = found->second;
    input_event buffer[kEventsPerRead];
    auto* bytes = reinterpret_cast<unsigned char*>(buffer);
    std::copy(device.partial.begin(), device.partial.end(), bytes);
    const std::size_t kept = device.partial.size();
    ssize_t got = 0;
    do {
        got = read(fd, bytes + kept, sizeof buffer - kept);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
        Close(found, got == 0 ? "end of file" : errno_text::Describe(errno));
        return;
    }
    // The kernel hands out whole events; what is not one yet (a stream
    // standing in for a device) waits for the rest.
    const std::size_t total = kept + static_cast<std::size_t>(got);
    const std::size_t whole = total / sizeof(input_event);
    device.partial.assign(bytes + whole * sizeof(input_event), bytes + total);
    events.clear();
    for (std::size_t i = 0; i < whole; ++i) {
        if (device.tracker.Take(buffer[i], events)) Resync(device, buffer[i], events);
    }
    for (const ButtonEvent& event : events) publish(event);
}

void Inputs::Resync(Device& device, const input_event& end, std::vector<ButtonEvent>& out) {
    KeyState held = device.tracker.Reported();
    if (!ReadHeldKeys(device.fd, held)) {
        VIVU_LOG(kError, "input " << device.config->Describe() << ": " << device.path
                                  << ": events were dropped and which keys are down cannot be read: "
                                  << errno_text::Describe(errno));
    }
    const std::size_t before = out.size();
    device.tracker.Resync(held, MicrosecondsOf(end), out);
    VIVU_LOG(kWarning, "input " << device.config->Describe() << ": " << device.path
                                << ": the kernel dropped events that were not read in time; the keys down read "
                                   "again, "
                                << out.size() - before << " change(s) reported");
}

void Inputs::Close(Devices::iterator device, const std::string& why) {
    const int fd = device->first;
    host.Unwatch(fd);
    if (close(fd) != 0) {
        VIVU_LOG(kWarning, "input " << device->second.path << ": close: " << errno_text::Describe(errno));
    }
    VIVU_LOG(kWarning, "input " << device->second.config->Describe() << ": " << device->second.path << " gone (" << why
                                << "); it is opened again when it comes back");
    devices.erase(device);
}

int Inputs::GrabFrontPanel(bool grab) {
    grabbing = grab;
    int failure = 0;
    for (auto& [fd, device] : devices) {
        (void)fd;
        if (!device.config->HasFrontPanelButtons() || device.grabbed == grab) continue;
        const int error = SetGrab(device, grab);
        if (failure == 0) failure = error;
    }
    if (grab && failure != 0) (void)GrabFrontPanel(false);
    return failure;
}

int Inputs::SetGrab(Device& device, bool grab) {
    const int error = ioctl(device.fd, EVIOCGRAB, grab ? 1UL : 0UL) == 0 ? 0 : errno;
    device.grabbed = grab && error == 0;
    if (observeGrab) observeGrab(device.path, grab, error);
    if (error != 0) {
        VIVU_LOG(kError, "input " << device.config->Describe() << ": " << device.path << ": cannot "
                                  << (grab ? "grab" : "release") << ": " << errno_text::Describe(error));
    }
    return error;
}

}  // namespace board
