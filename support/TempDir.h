// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes.
#pragma once

#include <string>

namespace support {

class TempDir {
public:
    // The directory's name starts with `prefix`, so a leftover one says
    // whose it was.
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // Empty when the directory could not be made.
    const std::string& Path() const { return path; }
    bool Ok() const { return !path.empty(); }

private:
    std::string path;
};

}  // namespace support
