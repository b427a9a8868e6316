// Simulated kernel devices: a umockdev testbed (a private /sys tree built
// from device descriptions such as tests/board/*.umockdev) and what a
// program needs in its environment to see that tree as /sys. The caller
// reads and writes the attributes directly under Root(); the program under
// test goes through umockdev's preload library. Host only: the preload
// cannot enter a process that runs under an emulator.
//
// An input device (a description with a node N: input/eventN) gets a
// pseudo-terminal for its node, as umockdev makes them, through which the
// caller sends the device's events; the evdev requests made on the node
// (and on its links, S: lines) are answered here as the kernel's driver
// answers them: which keys are down (EVIOCGKEY, as the caller says), the
// events' clock (EVIOCSCLOCKID), and the grab (EVIOCGRAB), which is
// recorded.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace support {

class SysfsTestbed {
public:
    // An empty testbed; Ok() says whether it could be made.
    SysfsTestbed();
    ~SysfsTestbed();
    SysfsTestbed(const SysfsTestbed&) = delete;
    SysfsTestbed& operator=(const SysfsTestbed&) = delete;

    bool Ok() const { return !root.empty(); }
    // The directory that stands for / in the testbed: /sys/X is Root()/sys/X.
    const std::string& Root() const { return root; }
    std::string PathOf(const std::string& sysPath) const { return root + sysPath; }

    // Adds the devices of a description file (umockdev-record's format);
    // false with `error` saying why.
    bool Add(const std::string& descriptionFile, std::string& error);
    // The same for a description given as text.
    bool AddText(const std::string& description, std::string& error);

    // The grab requests that succeeded on an input device's node (or its
    // links), in order: true grabbed, false released. A grab ends too when
    // the file that holds it is closed, as the kernel does; Grabbed() says
    // whether one is held now.
    std::vector<bool> Grabs(const std::string& node) const;
    bool Grabbed(const std::string& node) const;
    // The keys EVIOCGKEY says are down, from now on.
    void HoldKeys(const std::string& node, const std::vector<unsigned>& codes);
    // Plays evemu events ("E: SEC.USEC TYPE CODE VALUE" lines, TYPE and
    // CODE in hexadecimal) on the device, starting now, each after the
    // time between its timestamp and the one before (umockdev's player;
    // once per node in a testbed's life).
    bool PlayEvents(const std::string& node, const std::string& evemuFile, std::string& error);
    // Sends bytes (whole events) to the device at once; false when they
    // could not all be written within `timeout`.
    bool SendEvents(const std::string& node, const std::string& bytes, std::chrono::milliseconds timeout);
    // Reads of the device fail with ENODEV from now on, as the kernel's do
    // once it is unplugged, before its node goes.
    void FailReads(const std::string& node);
    // The device goes, as an unplugged one: reads of it fail with ENODEV,
    // its sysfs device `sysPath` and its node go, and so do its links
    // (which the kernel leaves to udev). Its node's name is not used again
    // in this testbed (umockdev's pseudo-terminals are one per name).
    bool Unplug(const std::string& node, const std::string& sysPath, std::string& error);

    // An attribute's content, without the newline a kernel ends it with;
    // false when it cannot be read.
    bool Read(const std::string& sysPath, std::string& value) const;
    // Replaces an attribute's content, as a driver changing it would.
    bool Write(const std::string& sysPath, const std::string& value) const;
    // Puts an empty directory where the attribute was: every open of it for
    // writing then fails (EISDIR) and every read fails, whoever the caller
    // is (root ignores file modes).
    bool MakeUnusable(const std::string& sysPath) const;
    // The entries of a directory (a class's devices), sorted; false when it
    // cannot be listed.
    bool List(const std::string& sysPath, std::vector<std::string>& names) const;

    // NAME=VALUE settings that run a program inside this testbed: the
    // preload library and the testbed's root. A program built with
    // AddressSanitizer then finds its runtime after the preload library;
    // its link-order check is turned off (kept with the caller's options).
    std::vector<std::string> Environment() const;

private:
    struct Evdev;
    struct Handle;
    bool AttachInputNodes(const std::string& description, std::string& error);
    Evdev* Find(const std::string& node) const;

    std::unique_ptr<Handle> handle;
    std::string root;
};

// The boards kept in the tree (tests/board): one of their files by name
// (board.toml, DEVICE.umockdev, recorded/BOARD.toml), and the names of the
// device descriptions in `folder` (every NAME.umockdev there, sorted, as
// FOLDER/NAME): "" the simulated board's devices, "recorded" the real
// boards recorded with umockdev-record, one file each.
std::string BoardTestFile(const std::string& name);
std::vector<std::string> BoardDescriptions(const std::string& folder = "");

}  // namespace support
