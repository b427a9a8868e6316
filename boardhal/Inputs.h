// The board's input devices, read for the buttons the board file maps.
//
// Each device the file names is opened when it is there, at start or
// whenever it appears later, and read on the service host's loop: no
// thread, no timer. A device found by name is any /dev/input/eventN whose
// driver gives that name (/sys/class/input/eventN/device/name); one found
// by path is opened through that path (a link udev makes, such as
// /dev/input/by-path/...). A device that goes (unplugged, its driver
// unbound: its node removed, or a read failing with ENODEV) is closed and
// logged, and opened again, and logged, when it comes back. inotify tells
// when something changes in /dev/input or in the directory of a path the
// file gives; the loop wakes for nothing else.
//
// Events are read as the kernel's struct input_event, straight from the
// device, without libevdev: the target's distribution has no powerpc
// build of it, and this small reader then is the same code on the build
// machine and on the target.
#pragma once

#include <time.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "KeyTracker.h"
#include "ServiceHost.h"
#include "Sysfs.h"

namespace board {

class Inputs {
public:
    using Publish = std::function<void(const ButtonEvent&)>;
    // Told of every grab and release of a device (`error` 0 when it worked).
    using GrabObserver = std::function<void(const std::string& path, bool grab, int error)>;

    // Everything given must outlive this object; `publish` gets each
    // button event, in order.
    Inputs(ipc::ServiceHost& host, const Sysfs& sysfs, const Board& board, Publish publish);
    // Closes every device (the kernel releases a grab with it).
    ~Inputs();
    Inputs(const Inputs&) = delete;
    Inputs& operator=(const Inputs&) = delete;

    // Opens every device the board file names that is there and watches
    // for the rest; returns one line for each that is not there,
    // "DEVICE: not found (WHERE)".
    std::vector<std::string> Start();

    // Grabs the devices with front-panel buttons (EVIOCGRAB), so that their
    // presses reach boardhal alone, and each such device that comes while
    // they are grabbed; false releases them. Returns 0, or the errno of a
    // grab that failed, and then none stays grabbed.
    int GrabFrontPanel(bool grab);

    void OnGrab(GrabObserver observer) { observeGrab = std::move(observer); }

private:
    struct Device {
        const InputDevice* config;
        std::string path;  // as opened: /dev/input/eventN, or the board file's path
        int fd;
        clockid_t clock;  // of the events' timestamps
        KeyTracker tracker;
        bool grabbed = false;
        std::vector<unsigned char> partial;  // the start of an event not read whole
    };
    using Devices = std::map<int, Device>;  // by descriptor

    std::set<std::string> Directories() const;
    void EnsureWatched(const std::string& directory);
    void DirectoryChanged();
    void Rescan();
    bool IsOpen(const std::string& path) const;
    bool HasOpen(const InputDevice& config) const;
    void Open(const InputDevice& config, const std::string& path);
    void Read(int fd);
    void Resync(Device& device, const input_event& end, std::vector<ButtonEvent>& out);
    void Close(Devices::iterator device, const std::string& why);
    int SetGrab(Device& device, bool grab);

    ipc::ServiceHost& host;
    const Sysfs& sysfs;
    const Board& board;
    Publish publish;
    GrabObserver observeGrab;
    int inotifyFd = -1;
    std::map<int, std::string> watches;  // directory by watch descriptor
    Devices devices;
    bool grabbing = false;
    std::vector<ButtonEvent> events;  // a read's, reused
};

}  // namespace board
