#include "Console.h"

#include <cstring>

#include "InterruptibleWrite.h"

namespace console {

namespace {

// Constant-initialised: usable from the first line of main and by static
// destructors alike. The buffers apart from the writers, so that they take
// no room in the program file (zero-initialised data).
char outputBuffer[Writer::kBufferSize];
char errorBuffer[Writer::kBufferSize];
Writer standardOutput(STDOUT_FILENO, outputBuffer);
Writer standardError(STDERR_FILENO, errorBuffer);

}  // namespace

void Writer::Append(const char* data, std::size_t size) {
    while (size > 0) {
        if (used == kBufferSize) (void)Flush();
        const std::size_t part = size < kBufferSize - used ? size : kBufferSize - used;
        std::memcpy(buffer + used, data, part);
        used += part;
        data += part;
        size -= part;
    }
}

bool Writer::Flush() {
    if (error == 0 && used > 0) error = interruptible::Write(fd, buffer, used);
    // What could not be written is dropped: a broken output stays broken.
    used = 0;
    return error == 0;
}

void Writer::Restart() {
    error = 0;
    used = 0;
}

Writer& Out() { return standardOutput; }
Writer& Err() { return standardError; }

}  // namespace console
