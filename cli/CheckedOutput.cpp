#include "CheckedOutput.h"

#include <cstddef>

#include "InterruptibleWrite.h"

namespace output {

bool CheckedBuffer::WriteOut() {
    if (error == 0 && pptr() > pbase()) {
        error = interruptible::Write(fd, pbase(), static_cast<std::size_t>(pptr() - pbase()));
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
