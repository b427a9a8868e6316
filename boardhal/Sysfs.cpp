/*
 * Implements the Sysfs seam by putting the root in front of each board path and calling POSIX
 * directly, so every outcome is an errno value and nothing throws. Read opens the file, reads it
 * whole into a fixed buffer through ReadAll, closes it through CloseKeepingError so the first
 * failure wins, then trims the end. Write makes a single write and reports every outcome, failures
 * included, to the observer. List gives back sorted names.
 */
#include "Sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace board {

namespace {

// The kernel hands out at most a page per attribute; a little more lets a
// test's oversized file show up as too long instead of cut short.
constexpr std::size_t kMaxAttributeSize = 8192;

// A close failure counts only when nothing failed before it; otherwise the earlier error is kept.
int CloseKeepingError(int fd, int error) {
    if (close(fd) != 0 && error == 0) return errno;
    return error;
}

// Short reads are appended until end of file; `text` is left untouched on any failure.
int ReadAll(int fd, std::string& text) {
    char buffer[kMaxAttributeSize];
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer + used, sizeof buffer - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
        // A filled buffer means the attribute may be longer, so the largest accepted text is 8191
        // bytes.
        if (used == sizeof buffer) return EFBIG;
    }
    text.assign(buffer, used);
    return 0;
}

void TrimEnd(std::string& text) {
    const auto end = text.find_last_not_of(" \t\n");
    // Text that is all whitespace becomes empty, because npos maps to an erase from 0.
    text.erase(end == std::string::npos ? 0 : end + 1);
}

}  // namespace

// Trailing slashes are dropped, so "/" becomes "" and "/tmp/x/" becomes "/tmp/x"; board paths that
// begin with "/" then join with exactly one slash.
Sysfs::Sysfs(std::string root) : root(std::move(root)) {
    while (!this->root.empty() && this->root.back() == '/') this->root.pop_back();
}

std::string Sysfs::OnDisk(const std::string& path) const { return root + path; }

int Sysfs::Read(const std::string& path, std::string& text) const {
    const int fd = open(OnDisk(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = CloseKeepingError(fd, ReadAll(fd, text));
    if (error == 0) TrimEnd(text);
    return error;
}

int Sysfs::Write(const std::string& path, const std::string& value) {
    int error = 0;
    const int fd = open(OnDisk(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
    } else {
        ssize_t written = -1;
        do {
            written = write(fd, value.data(), value.size());
        } while (written < 0 && errno == EINTR);
        if (written < 0) {
            error = errno;
        } else if (static_cast<std::size_t>(written) != value.size()) {
            error = EIO;  // an attribute takes its value whole or not at all
        }
        error = CloseKeepingError(fd, error);
    }
    // Called even when open failed, so the record shows refused writes too.
    if (observeWrite) observeWrite(path, value, error);
    return error;
}

bool Sysfs::Exists(const std::string& path) const { return access(OnDisk(path).c_str(), F_OK) == 0; }

int Sysfs::List(const std::string& directory, std::vector<std::string>& names) const {
    names.clear();
    DIR* dir = opendir(OnDisk(directory).c_str());
    if (dir == nullptr) return errno;
    // errno is reset before each readdir, because a null result with errno 0 means the end of the
    // directory, not an error.
    errno = 0;
    // Each stream is read by one thread only: readdir is safe so (readdir_r
    // is the deprecated one).
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const int error = errno;
    if (closedir(dir) != 0 && error == 0) return errno;
    std::sort(names.begin(), names.end());
    return error;
}

int Sysfs::OpenReadOnly(const std::string& path) const {
    return open(OnDisk(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int Sysfs::ReadLink(const std::string& path, std::string& target) const {
    char buffer[4096];
    const ssize_t length = readlink(OnDisk(path).c_str(), buffer, sizeof buffer);
    if (length < 0) return errno;
    // A link that fills the buffer may have been cut short; readlink adds no terminator, so the
    // length is used.
    if (static_cast<std::size_t>(length) == sizeof buffer) return ENAMETOOLONG;
    target.assign(buffer, static_cast<std::size_t>(length));
    return 0;
}

int Sysfs::AddWatch(int inotifyFd, const std::string& directory, std::uint32_t mask) const {
    return inotify_add_watch(inotifyFd, OnDisk(directory).c_str(), mask);
}

std::string ErrnoName(int error) {
    const char* name = strerrorname_np(error);
    // For an unknown value the name is null, and the number is printed instead.
    return name != nullptr ? name : std::to_string(error);
}

}  // namespace board
