#include "SysfsTestbed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Spawn.h"

namespace support {

namespace {

// Reads all of `fd`; false on a read error.
bool ReadAll(int fd, std::string& text) {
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
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return !error;
}

}  // namespace

// The GObject; unreferencing it removes the testbed's directory.
struct SysfsTestbed::Handle {
    UMockdevTestbed* testbed = nullptr;
    ~Handle() {
        if (testbed != nullptr) g_object_unref(testbed);
    }
};

SysfsTestbed::SysfsTestbed() : handle(std::make_unique<Handle>()) {
    handle->testbed = umockdev_testbed_new();
    if (handle->testbed == nullptr) return;
    gchar* dir = umockdev_testbed_get_root_dir(handle->testbed);
    if (dir != nullptr) root = dir;
    g_free(dir);
}

SysfsTestbed::~SysfsTestbed() = default;

bool SysfsTestbed::Add(const std::string& descriptionFile, std::string& error) {
    GError* failure = nullptr;
    if (umockdev_testbed_add_from_file(handle->testbed, descriptionFile.c_str(), &failure)) return true;
    error = descriptionFile + ": " + (failure != nullptr ? failure->message : "cannot be loaded");
    if (failure != nullptr) g_error_free(failure);
    return false;
}

bool SysfsTestbed::Read(const std::string& sysPath, std::string& value) const {
    const int fd = open(PathOf(sysPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    value.clear();
    const bool read = ReadAll(fd, value);
    close(fd);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return read;
}

bool SysfsTestbed::Write(const std::string& sysPath, const std::string& value) const {
    const int fd = open(PathOf(sysPath).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = WriteAll(fd, value);
    return close(fd) == 0 && written;
}

bool SysfsTestbed::MakeUnusable(const std::string& sysPath) const {
    const std::string path = PathOf(sysPath);
    return unlink(path.c_str()) == 0 && mkdir(path.c_str(), 0755) == 0;
}

bool SysfsTestbed::List(const std::string& sysPath, std::vector<std::string>& names) const {
    return ListDirectory(PathOf(sysPath), names);
}

std::vector<std::string> SysfsTestbed::Environment() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    asanOptions += "verify_asan_link_order=0";
    return {"LD_PRELOAD=" UMOCKDEV_PRELOAD, "UMOCKDEV_DIR=" + root, "ASAN_OPTIONS=" + asanOptions};
}

std::string BoardTestFile(const std::string& name) { return std::string(BOARD_TEST_DIR "/") + name; }

std::vector<std::string> BoardDescriptions(const std::string& folder) {
    const std::string suffix = ".umockdev";
    const std::string prefix = folder.empty() ? "" : folder + "/";
    std::vector<std::string> entries;
    std::vector<std::string> names;
    if (!ListDirectory(BoardTestFile(folder), entries)) return names;
    for (const std::string& entry : entries) {
        if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(prefix + entry.substr(0, entry.size() - suffix.size()));
        }
    }
    return names;
}

}  // namespace support
