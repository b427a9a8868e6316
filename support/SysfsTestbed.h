// Simulated kernel devices: a umockdev testbed (a private /sys tree built
// from device descriptions such as tests/board/*.umockdev) and what a
// program needs in its environment to see that tree as /sys. The caller
// reads and writes the attributes directly under Root(); the program under
// test goes through umockdev's preload library. Host only: the preload
// cannot enter a process that runs under an emulator.
#pragma once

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
    struct Handle;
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
