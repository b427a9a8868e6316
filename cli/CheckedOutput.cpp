#include "CheckedOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace output {

bool CheckedBuffer::WriteOut() {
    const char* next = pbase();
    const char* const end = pptr();
    while (error == 0 && next < end) {
        const ssize_t n = write(fd, next, static_cast<std::size_t>(end - next));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        next += n;
    }
    // What could not be written is dropped: a broken output stays broken.
    setp(buffer.data(), buffer.data() + buffer.size());
    return error == 0;
}

CheckedBuffer::int_type CheckedBuffer::overflow(int_type ch) {
    if (!WriteOut()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
}

int CheckedBuffer::sync() { return WriteOut() ? 0 : -1; }

}  // namespace output
