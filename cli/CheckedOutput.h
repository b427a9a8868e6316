// Standard output that remembers why a write failed. The C library's stream
// drops the cause once a flush has failed, and a report that could not be
// written must be told apart from one that was (with the cause on stderr).
#pragma once

#include <array>
#include <streambuf>

namespace output {

// A stream buffer over a descriptor: buffers up to a flush (std::endl, as
// every console line ends), then writes it all (interruptible::Write: a
// termination signal ends a wait for room, EINTR). After the first failure
// it writes nothing more and keeps that failure's errno.
class CheckedBuffer : public std::streambuf {
public:
    explicit CheckedBuffer(int fd) : fd(fd) { setp(buffer.data(), buffer.data() + buffer.size()); }
    // Flushes what is left; this class's own sync, whatever derives from it.
    ~CheckedBuffer() override { CheckedBuffer::sync(); }
    CheckedBuffer(const CheckedBuffer&) = delete;
    CheckedBuffer& operator=(const CheckedBuffer&) = delete;

    // errno of the first failed write, or 0.
    int Error() const { return error; }

protected:
    int_type overflow(int_type ch) override;
    int sync() override;

private:
    bool WriteOut();

    int fd;
    int error = 0;
    std::array<char, 4096> buffer{};
};

}  // namespace output
