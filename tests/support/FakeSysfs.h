// A fake sysfs tree in a scratch directory, for boardhal's unit tests: the
// test writes attribute files as the kernel would show them, hands Root()
// to a board::Sysfs, and reads back what boardhal wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "TempDir.h"

namespace testsupport {

class FakeSysfs {
public:
    FakeSysfs() : scratch("boardhal-sysfs") {}

    const std::string& Root() const { return scratch.Path(); }

    // Writes an attribute file (and the directories above it); `path` is
    // the board's, "/sys/class/leds/x/brightness".
    void Attribute(const std::string& path, const std::string& value) const {
        Directory(std::filesystem::path(path).parent_path().string());
        std::ofstream file(Root() + path, std::ios::trunc);
        file << value;
        ASSERT_TRUE(file.good()) << path;
    }
    void Directory(const std::string& path) const {
        std::error_code error;
        std::filesystem::create_directories(Root() + path, error);
        ASSERT_FALSE(error) << path << ": " << error.message();
    }
    // An attribute that cannot be written or read: where the file was, a
    // directory (EISDIR; chmod would not stop root).
    void Unusable(const std::string& path) const {
        std::error_code error;
        std::filesystem::remove(Root() + path, error);
        Directory(path);
    }
    void Remove(const std::string& path) const {
        std::error_code error;
        std::filesystem::remove_all(Root() + path, error);
        ASSERT_FALSE(error) << path << ": " << error.message();
    }
    std::string Read(const std::string& path) const {
        std::ifstream file(Root() + path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // An LED as the kernel shows it: `trigger` is the whole list, the
    // active one in brackets.
    void Led(const std::string& name, long maxBrightness, long brightness, const std::string& trigger) const {
        const std::string dir = "/sys/class/leds/" + name;
        Attribute(dir + "/max_brightness", std::to_string(maxBrightness) + "\n");
        Attribute(dir + "/brightness", std::to_string(brightness) + "\n");
        Attribute(dir + "/trigger", trigger + "\n");
    }
    void Backlight(const std::string& name, long maxBrightness, long brightness) const {
        const std::string dir = "/sys/class/backlight/" + name;
        Attribute(dir + "/max_brightness", std::to_string(maxBrightness) + "\n");
        Attribute(dir + "/brightness", std::to_string(brightness) + "\n");
    }

private:
    support::TempDir scratch;
};

}  // namespace testsupport
