/*
 * Runs a umockdev testbed: a private tree, filled from device description text, that preloaded
 * programs see as sysfs and /dev. For each input event node in a description, an Evdev answers
 * ioctls on the node and its links, emulating grabs and the held-key bitmap, and makes reads fail
 * once the device is gone. Those handlers run on umockdev's thread, so the test-side queries take
 * the same per-device mutex. Tests read and write attributes directly under the root, and pass
 * Environment to programs they start so that those programs see the testbed.
 */
#include "SysfsTestbed.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "Spawn.h"

namespace support {

namespace {

// Reads all of `fd`; false on a read error.
bool ReadAll(int fd, std::string& text) {
    // It appends to `text` without clearing it, and a read of 0 bytes marks the end of the file.
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool ListDirectory(const std::string& path, std::vector<std::string>& names) {
    std::error_code error;
    std::filesystem::directory_iterator entry(path, error);
    names.clear();
    // An error while opening or advancing stops the listing; the names gathered so far are still
    // sorted, and false is returned.
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return !error;
}

// It takes ownership of `failure` and frees it.
std::string Described(GError* failure, const std::string& what) {
    std::string text = what + ": " + (failure != nullptr ? failure->message : "failed");
    if (failure != nullptr) g_error_free(failure);
    return text;
}

// The node (N: input/eventN) and links (S: ...) of each input device in a
// description, as /dev paths: the node first.
std::vector<std::vector<std::string>> InputNodes(const std::string& description) {
    std::vector<std::vector<std::string>> devices;
    std::vector<std::string> paths;
    // The two extra newlines guarantee a blank line after the last block, so that block's paths
    // are flushed like the others.
    std::istringstream lines(description + "\n\n");
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            // Only blocks whose first path is an event node are kept. For example, 'N:
            // input/event3' with 'S: input/by-path/kbd' gives {/dev/input/event3,
            // /dev/input/by-path/kbd}.
            if (!paths.empty() && paths.front().rfind("/dev/input/event", 0) == 0) devices.push_back(paths);
            paths.clear();
        } else if (line.rfind("N: ", 0) == 0) {
            // The node is inserted at the front so it leads the list whatever order the N: and S:
            // lines come in.
            paths.insert(paths.begin(), "/dev/" + line.substr(3));
        } else if (line.rfind("S: ", 0) == 0) {
            paths.push_back("/dev/" + line.substr(3));
        }
    }
    return devices;
}

}  // namespace

// An input device's node as its driver would answer for it. umockdev calls
// the handlers on a thread of its own, so everything here is guarded.
struct SysfsTestbed::Evdev {
    std::vector<std::string> paths;  // the node, then its links
    UMockdevIoctlBase* handler = nullptr;
    mutable std::mutex lock;
    // This records every successful grab (true) and release (false), in order, for Grabs.
    std::vector<bool> grabs;
    // It is only compared with calling clients, never dereferenced.
    const void* grabber = nullptr;  // the open file holding the grab
    // The bitmap has one bit per key code, as EVIOCGKEY reports them; with 64-bit words and
    // KEY_CNT 768, that is 768/64 + 1 = 13 words.
    std::vector<unsigned long> held = std::vector<unsigned long>(KEY_CNT / (CHAR_BIT * sizeof(unsigned long)) + 1);
    // It is set by FailReads or Unplug, and is atomic because those write it without the lock.
    std::atomic<bool> gone{false};
    // Set once the object is whole: umockdev's thread reads it first, so
    // that what was made here is seen made there (the handoff goes through
    // GLib, which ThreadSanitizer cannot see into).
    std::atomic<bool> whole{false};

    ~Evdev() {
        { std::lock_guard<std::mutex> guard(lock); }  // the handlers' last use is seen done
        // The handlers are disconnected before the reference is dropped, so no later signal
        // reaches this object.
        if (handler == nullptr) return;
        g_signal_handlers_disconnect_by_data(handler, this);
        g_object_unref(handler);
    }

    static void Complete(UMockdevIoctlClient* client, long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
    }

    // A grab is the device's alone: a second one fails with EBUSY, and
    // only the holder may release it (EINVAL otherwise).
    void Grab(UMockdevIoctlClient* client, bool grab) {
        // Releasing while nothing is grabbed fails too, because the null grabber differs from the
        // client.
        if (grab ? grabber != nullptr : grabber != client) {
            Complete(client, -1, grab ? EBUSY : EINVAL);
            return;
        }
        grabber = grab ? client : nullptr;
        // Only successful requests reach the history.
        grabs.push_back(grab);
        Complete(client, 0, 0);
    }

    void KeysHeld(UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::size_t size) {
        GError* failure = nullptr;
        // This maps `size` bytes at the caller's pointer; when the address cannot be reached, the
        // request fails with EFAULT.
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(arg, 0, size, &failure);
        if (buffer == nullptr) {
            if (failure != nullptr) g_error_free(failure);
            Complete(client, -1, EFAULT);
            return;
        }
        // The whole buffer is zeroed, then at most the bitmap is copied. A 96-byte request copies
        // 96 of the 104 bytes, and a 128-byte request copies 104 and leaves 24 zero. The result is
        // the requested size.
        const std::size_t bytes = std::min(size, held.size() * sizeof(unsigned long));
        std::memset(buffer->data, 0, size);
        std::memcpy(buffer->data, held.data(), bytes);
        g_object_unref(buffer);
        Complete(client, static_cast<long>(size), 0);
    }

    static Evdev* Whole(gpointer self) {
        auto* evdev = static_cast<Evdev*>(self);
        (void)evdev->whole.load(std::memory_order_acquire);
        return evdev;
    }

    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        Evdev* evdev = Whole(self);
        std::lock_guard<std::mutex> guard(evdev->lock);  // Grab and KeysHeld run under it
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // EVIOCGRAB's argument is the value itself: nonzero grabs, zero releases.
        if (request == EVIOCGRAB) {
            evdev->Grab(client, *reinterpret_cast<const unsigned long*>(arg->data) != 0);
        } else if (request == EVIOCSCLOCKID) {
            Complete(client, 0, 0);
        } else if (_IOC_TYPE(request) == 'E' && _IOC_NR(request) == _IOC_NR(EVIOCGKEY(0)) &&
                   _IOC_DIR(request) == _IOC_READ) {
            evdev->KeysHeld(client, arg, _IOC_SIZE(request));
        } else {
            // Unknown evdev requests get EINVAL and requests of any other type get ENOTTY;
            // returning TRUE marks each request as answered here.
            Complete(client, -1, _IOC_TYPE(request) == 'E' ? EINVAL : ENOTTY);
        }
        return TRUE;
    }

    // Reads go to the pseudo-terminal, until the device is gone.
    static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        Evdev* evdev = Whole(self);
        std::lock_guard<std::mutex> guard(evdev->lock);
        // Returning FALSE lets umockdev serve the read itself.
        if (!evdev->gone.load()) return FALSE;
        Complete(client, -1, ENODEV);
        return TRUE;
    }

    // The kernel releases the grab of a file that is closed.
    static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        Evdev* evdev = Whole(self);
        std::lock_guard<std::mutex> guard(evdev->lock);
        if (evdev->grabber == client) evdev->grabber = nullptr;
    }
};

// The GObject; unreferencing it removes the testbed's directory. The input
// nodes' handlers go after it, as its worker thread may still call them
// until then.
struct SysfsTestbed::Handle {
    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<Evdev>> inputs;
    ~Handle() {
        // The testbed goes first because its worker thread may call the input handlers until then,
        // so they must outlive it.
        if (testbed != nullptr) g_object_unref(testbed);
        inputs.clear();
    }
};

SysfsTestbed::SysfsTestbed() : handle(std::make_unique<Handle>()) {
    handle->testbed = umockdev_testbed_new();
    // On failure, testbed stays null and root stays empty.
    if (handle->testbed == nullptr) return;
    gchar* dir = umockdev_testbed_get_root_dir(handle->testbed);
    if (dir != nullptr) root = dir;
    g_free(dir);
}

SysfsTestbed::~SysfsTestbed() = default;

bool SysfsTestbed::Add(const std::string& descriptionFile, std::string& error) {
    std::ifstream file(descriptionFile);
    std::stringstream text;
    text << file.rdbuf();
    // Checking after the read catches a missing file as well as a failed read.
    if (!file) {
        error = descriptionFile + ": cannot be read";
        return false;
    }
    if (!AddText(text.str(), error)) {
        error = descriptionFile + ": " + error;
        return false;
    }
    return true;
}

// The input nodes are answered for before they appear: a program watching
// for them may open one at once.
bool SysfsTestbed::AddText(const std::string& description, std::string& error) {
    if (!AttachInputNodes(description, error)) return false;
    GError* failure = nullptr;
    if (umockdev_testbed_add_from_string(handle->testbed, description.c_str(), &failure)) return true;
    error = Described(failure, "cannot be loaded");
    return false;
}

bool SysfsTestbed::AttachInputNodes(const std::string& description, std::string& error) {
    for (const std::vector<std::string>& paths : InputNodes(description)) {
        auto evdev = std::make_unique<Evdev>();
        evdev->paths = paths;
        evdev->handler = umockdev_ioctl_base_new();
        // The signals are connected and `whole` is published before any path is attached, so
        // umockdev's thread only ever sees a finished object.
        g_signal_connect(evdev->handler, "handle-ioctl", G_CALLBACK(Evdev::OnIoctl), evdev.get());
        g_signal_connect(evdev->handler, "handle-read", G_CALLBACK(Evdev::OnRead), evdev.get());
        g_signal_connect(evdev->handler, "client-vanished", G_CALLBACK(Evdev::OnVanished), evdev.get());
        evdev->whole.store(true, std::memory_order_release);
        for (const std::string& path : paths) {
            GError* failure = nullptr;
            // The node and its links share one handler and one state, so a grab taken through a
            // link shows on the node.
            if (!umockdev_testbed_attach_ioctl(handle->testbed, path.c_str(), evdev->handler, &failure)) {
                error = Described(failure, "cannot answer for " + path);
                return false;
            }
        }
        // The device is listed only once every path is attached, and Find searches only this list.
        handle->inputs.push_back(std::move(evdev));
    }
    return true;
}

SysfsTestbed::Evdev* SysfsTestbed::Find(const std::string& node) const {
    for (const auto& evdev : handle->inputs) {
        // Lookup matches the node only, never one of its links.
        if (evdev->paths.front() == node) return evdev.get();
    }
    return nullptr;
}

std::vector<bool> SysfsTestbed::Grabs(const std::string& node) const {
    const Evdev* evdev = Find(node);
    if (evdev == nullptr) return {};
    std::lock_guard<std::mutex> guard(evdev->lock);
    // The copy is taken under the lock the handlers use.
    return evdev->grabs;
}

bool SysfsTestbed::Grabbed(const std::string& node) const {
    const Evdev* evdev = Find(node);
    if (evdev == nullptr) return false;
    std::lock_guard<std::mutex> guard(evdev->lock);
    return evdev->grabber != nullptr;
}

void SysfsTestbed::HoldKeys(const std::string& node, const std::vector<unsigned>& codes) {
    Evdev* evdev = Find(node);
    if (evdev == nullptr) return;
    constexpr std::size_t kWordBits = CHAR_BIT * sizeof(unsigned long);
    std::lock_guard<std::mutex> guard(evdev->lock);
    // The call replaces the whole set, so keys not listed count as released.
    std::fill(evdev->held.begin(), evdev->held.end(), 0UL);
    for (unsigned code : codes) {
        // Codes beyond the bitmap are ignored. With 64-bit words, code 30 sets bit 30 of word 0,
        // and code 100 sets bit 36 of word 1.
        if (code / kWordBits < evdev->held.size()) evdev->held[code / kWordBits] |= 1UL << (code % kWordBits);
    }
}

bool SysfsTestbed::PlayEvents(const std::string& node, const std::string& evemuFile, std::string& error) {
    GError* failure = nullptr;
    if (umockdev_testbed_load_evemu_events(handle->testbed, node.c_str(), evemuFile.c_str(), &failure)) return true;
    error = Described(failure, "cannot play " + evemuFile + " on " + node);
    return false;
}

bool SysfsTestbed::SendEvents(const std::string& node, const std::string& bytes, std::chrono::milliseconds timeout) {
    // This is umockdev's end of the emulated node: bytes written here are what a program reading
    // the node receives.
    const int fd = umockdev_testbed_get_dev_fd(handle->testbed, node.c_str());
    if (fd < 0) return false;
    // One deadline covers every write, so a 100 ms timeout bounds all the partial writes together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t sent = 0; sent < bytes.size();) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd writable{fd, POLLOUT, 0};
        if (left.count() <= 0 || poll(&writable, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        // EINTR and EAGAIN retry after the next poll, and a zero-byte write also loops until the
        // deadline.
        if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return true;
}

void SysfsTestbed::FailReads(const std::string& node) {
    Evdev* evdev = Find(node);
    // Only reads start failing; the device stays in the testbed and its ioctls are still answered.
    if (evdev != nullptr) evdev->gone.store(true);
}

bool SysfsTestbed::Unplug(const std::string& node, const std::string& sysPath, std::string& error) {
    Evdev* evdev = Find(node);
    if (evdev == nullptr) {
        error = node + " is no input device of this testbed";
        return false;
    }
    // The flag is set first so reads through the node fail with ENODEV while it is being removed.
    evdev->gone.store(true);
    // For example, node /dev/input/event3 under sysPath X gives X/event3; that event device is
    // removed before its parent.
    const std::string eventDevice = sysPath + node.substr(node.find_last_of('/'));
    umockdev_testbed_remove_device(handle->testbed, eventDevice.c_str());
    umockdev_testbed_remove_device(handle->testbed, sysPath.c_str());
    for (const std::string& path : evdev->paths) {
        // Only the links are unlinked, while every path, node included, stops being answered for.
        // The Evdev stays listed, so Grabs still works after unplugging.
        if (path != node && unlink(PathOf(path).c_str()) != 0) {
            error = "cannot remove " + path + ": " + std::error_code(errno, std::generic_category()).message();
            return false;
        }
        GError* failure = nullptr;
        if (!umockdev_testbed_detach_ioctl(handle->testbed, path.c_str(), &failure)) {
            error = Described(failure, "cannot stop answering for " + path);
            return false;
        }
    }
    return true;
}

bool SysfsTestbed::Read(const std::string& sysPath, std::string& value) const {
    const int fd = open(PathOf(sysPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    value.clear();
    const bool read = ReadAll(fd, value);
    close(fd);
    // One trailing newline is dropped, and `value` keeps what was read even when false is
    // returned.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return read;
}

bool SysfsTestbed::Write(const std::string& sysPath, const std::string& value) const {
    const int fd = open(PathOf(sysPath).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, value);
    // A failed close counts as a failed write.
    return close(fd) == 0 && written;
}

bool SysfsTestbed::MakeUnusable(const std::string& sysPath) const {
    const std::string path = PathOf(sysPath);
    // A directory takes the file's place, so writing to it or reading it as a file fails.
    return unlink(path.c_str()) == 0 && mkdir(path.c_str(), 0755) == 0;
}

bool SysfsTestbed::List(const std::string& sysPath, std::vector<std::string>& names) const {
    return ListDirectory(PathOf(sysPath), names);
}

std::vector<std::string> SysfsTestbed::Environment() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Existing ASan options are kept, joined with ':'. verify_asan_link_order=0 stops ASan from
    // refusing to run when the preloaded library comes ahead of its runtime.
    std::string asanOptions = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    asanOptions += "verify_asan_link_order=0";
    // These are NAME=VALUE entries, such as a SpawnRequest's environment, for a program that
    // should see the testbed.
    return {"LD_PRELOAD=" UMOCKDEV_PRELOAD, "UMOCKDEV_DIR=" + root, "ASAN_OPTIONS=" + asanOptions};
}

std::string BoardTestFile(const std::string& name) { return std::string(BOARD_TEST_DIR "/") + name; }

std::vector<std::string> BoardDescriptions(const std::string& folder) {
    const std::string suffix = ".umockdev";
    const std::string prefix = folder.empty() ? "" : folder + "/";
    std::vector<std::string> entries;
    std::vector<std::string> names;
    // A missing or unreadable folder gives an empty list.
    if (!ListDirectory(BoardTestFile(folder), entries)) return names;
    for (const std::string& entry : entries) {
        // Only names longer than the suffix count: a folder 'boards' holding a.umockdev, b.txt and
        // .umockdev gives just 'boards/a'.
        if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(prefix + entry.substr(0, entry.size() - suffix.size()));
        }
    }
    return names;
}

}  // namespace support
