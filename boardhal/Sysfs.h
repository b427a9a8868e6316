// The seam between boardhal and the kernel's device files: every read and
// write of an attribute under /sys (and every look at /dev/input) goes
// through one object. Its root is "/" on a board and a scratch directory in
// unit tests, which build small fake trees there; paths given to it are
// always the board's own ("/sys/class/leds/x/brightness"), so what it logs
// and records reads the same either way.
//
// Nothing here throws or aborts: each call returns 0 or the errno value of
// what failed, and the caller decides what that means for its request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace board {

class Sysfs {
public:
    // Told of every write, failed ones included (`error` 0 when it worked).
    using WriteObserver = std::function<void(const std::string& path, const std::string& value, int error)>;

    explicit Sysfs(std::string root = "/");

    // The attribute's text without its trailing newline and spaces.
    int Read(const std::string& path, std::string& text) const;
    // Writes `value` as one write(2), the way the kernel's attribute
    // handlers want it; a regular file (a test's, umockdev's) is replaced.
    int Write(const std::string& path, const std::string& value);
    bool Exists(const std::string& path) const;
    // The names in a directory, sorted, without "." and "..".
    int List(const std::string& directory, std::vector<std::string>& names) const;
    // Opens a device node read-only (the probe's input devices); a
    // descriptor or -1 with errno set.
    int OpenReadOnly(const std::string& path) const;
    // Where a symbolic link points (udev's stable names of input devices).
    int ReadLink(const std::string& path, std::string& target) const;
    // inotify_add_watch(2) of a directory (the input devices'); the watch
    // descriptor or -1 with errno set.
    int AddWatch(int inotifyFd, const std::string& directory, std::uint32_t mask) const;

    void OnWrite(WriteObserver observer) { observeWrite = std::move(observer); }

private:
    std::string OnDisk(const std::string& path) const;

    std::string root;
    WriteObserver observeWrite;
};

// The symbolic name of an errno value ("EACCES"), or its number.
std::string ErrnoName(int error);

}  // namespace board
