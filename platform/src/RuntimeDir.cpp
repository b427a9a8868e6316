/*
 * Finds the platform's runtime directory, checks that it is fit to hold sockets, and builds socket
 * paths inside it. Path takes, in order, VIVU_RUNTIME_DIR, then /run/vivu for root, then
 * $XDG_RUNTIME_DIR/vivu, and last /tmp/vivu-<uid>. For example, uid 1000 without XDG_RUNTIME_DIR
 * gets /tmp/vivu-1000.
 */
#include "RuntimeDir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ErrnoText.h"
#include "Wire.h"

namespace runtime_dir {

std::string Path() {
    const char* fromEnv = std::getenv("VIVU_RUNTIME_DIR");
    if (fromEnv != nullptr && *fromEnv != '\0') return fromEnv;
    const uid_t uid = geteuid();
    if (uid == 0) return "/run/vivu";
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/vivu";
    return "/tmp/vivu-" + std::to_string(uid);
}

Check Verify(const std::string& path, std::string& why) {
    struct stat info {};
    // stat follows a symbolic link, so the checks apply to the directory it leads to. The checks
    // run in order, and the first that fails sets why and decides the result.
    if (stat(path.c_str(), &info) != 0) {
        why = "platform not running, looked in " + path;
        if (errno != ENOENT) why += " (" + errno_text::Describe(errno) + ")";
        return Check::Missing;
    }
    if (!S_ISDIR(info.st_mode)) {
        why = "runtime directory " + path + " is not a directory";
        return Check::NotDirectory;
    }
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        why = "runtime directory " + path + " is owned by uid " + std::to_string(info.st_uid) + ", refusing it";
        return Check::ForeignOwner;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "runtime directory " + path + " is group- or world-writable, refusing it";
        return Check::Writable;
    }
    return Check::Ok;
}

// One byte of sun_path is left for the terminating zero.
std::size_t MaxSocketPath() { return sizeof(sockaddr_un{}.sun_path) - 1; }

bool SocketPath(const std::string& dir, const std::string& name, std::string& path) {
    // The path is set even when it is too long, so a caller can still report it.
    path = dir + "/" + name;
    return path.size() <= MaxSocketPath();
}

bool ValidName(const std::string& name) {
    // A leading dot shuts out ".", ".." and hidden names. With '/' not allowed, the name stays a
    // single path component.
    if (name.empty() || name.size() > wire::kMaxEndpointName || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace runtime_dir
