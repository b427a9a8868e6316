// Our own addition to the platform's interface (the device's platform has
// no such header): the tool's standard output and standard error.
//
// Each is buffered up to the end of a line (console::endl), then written
// whole through interruptible::Write, so that a termination signal can end
// a wait for a reader that stopped reading. The first failed write is kept
// with its errno: after it nothing more is written, and a report that could
// not be written can be told apart from one that was (the C library's
// streams drop the cause once a flush has failed). Nothing is allocated: a
// line is still written when memory has run out.
//
// One thread writes at a time (the program's main thread, or its monitor
// thread while the main thread waits for it).
#pragma once

#include <unistd.h>

#include <cstddef>

#include "TextInsertion.h"

namespace console {

class Writer : public text::Insertions<Writer> {
public:
    // `buffer` (kBufferSize bytes) is the writer's for its whole life.
    constexpr Writer(int fd, char* buffer) noexcept : fd(fd), buffer(buffer) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Adds to the buffer; a full buffer is written out first.
    void Append(const char* data, std::size_t size);
    // Writes out what the buffer holds; false once a write has failed.
    bool Flush();
    bool Good() const { return error == 0; }
    // errno of the first failed write, or 0.
    int Error() const { return error; }
    // Forgets a failure and drops what was not written: a new run in the
    // same process (the in-process tests) starts afresh.
    void Restart();

    static constexpr std::size_t kBufferSize = 4096;

private:
    int fd;
    char* buffer;
    int error = 0;
    std::size_t used = 0;
};

// Standard output and standard error.
Writer& Out();
Writer& Err();

// Ends the line and writes it out, as every console line is written.
inline Writer& endl(Writer& writer) {
    writer.Append("\n", 1);
    (void)writer.Flush();  // a failure is kept in the writer
    return writer;
}

}  // namespace console
