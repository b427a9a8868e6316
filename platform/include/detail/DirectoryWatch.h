// Implementation, not interface: here because VivuIpc keeps one as a
// member; the tool itself does not include it.
//
// A watch of a directory for names that appear in it (inotify): a socket
// made there, moved there, or given new permissions.
#pragma once

#include <chrono>
#include <functional>
#include <string>

class DirectoryWatch {
public:
    DirectoryWatch() = default;
    ~DirectoryWatch() { Stop(); }
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Watches the directory `watched` for `watchOwner` (the name its log
    // records carry); true when watching. When the watch cannot be made,
    // the log says so and that `fallback` retries alone serve.
    bool Start(const std::string& watchOwner, const std::string& watched, std::chrono::milliseconds fallback);
    void Stop();
    bool Active() const { return fd >= 0; }
    // For poll: readable when there is something to Read.
    int Descriptor() const { return fd; }

    // Reads what the watch saw, without waiting: calls `appeared` with
    // each name that appeared, or with null when events were lost (any
    // name may have). A watch that failed, or whose directory went away,
    // is stopped.
    void Read(const std::function<void(const char* name)>& appeared);

private:
    std::string owner;
    std::string directory;
    int fd = -1;
};
