// Our own addition to the platform's interface (the device's platform has
// no such header): the tool keeps its run lock in that directory.
//
// The runtime directory that holds every service's and endpoint's socket.
#pragma once

#include <cstddef>
#include <string>

namespace runtime_dir {

// $VIVU_RUNTIME_DIR when set and non-empty; otherwise /run/vivu for root,
// $XDG_RUNTIME_DIR/vivu when that is set, else /tmp/vivu-UID.
std::string Path();

enum class Check {
    Ok,
    Missing,  // does not exist (the platform is not running)
    NotDirectory,
    ForeignOwner,  // owned by a user other than us or root
    Writable,      // group- or world-writable
};

// Checks that `path` is a directory we may trust; on failure `why` holds a
// sentence for the log.
Check Verify(const std::string& path, std::string& why);

// The longest socket path a sockaddr_un holds: its sun_path less the
// terminating NUL (107 bytes on Linux).
std::size_t MaxSocketPath();

// Full socket path of `name` in `dir` (set even when too long, for the
// log); false when it is longer than MaxSocketPath().
bool SocketPath(const std::string& dir, const std::string& name, std::string& path);

// A name may be used as a socket file name: 1..100 characters from
// [A-Za-z0-9_.-], not starting with '.'.
bool ValidName(const std::string& name);

}  // namespace runtime_dir
