// Our own addition to the platform's interface (the device's platform has
// no such header); the tool and the platform's implementation both use it.
//
// The text of an errno value, the same text strerror(3) gives, but safe to
// ask for from several threads at once: strerror may hand every thread the
// same static buffer (e.g. for an unknown value), strerror_r never does.
#pragma once

#include <cstring>
#include <string>

namespace errno_text {

namespace detail {

// strerror_r comes in two flavours: the GNU one returns the text (which may
// or may not be in the buffer), the XSI one fills the buffer and returns 0.
inline std::string FromResult(const char* text, int /*error*/, const char* /*buffer*/) { return text; }
inline std::string FromResult(int result, int error, const char* buffer) {
    return result == 0 ? std::string(buffer) : "Unknown error " + std::to_string(error);
}

}  // namespace detail

inline std::string Describe(int error) {
    char buffer[128] = {};
    return detail::FromResult(strerror_r(error, buffer, sizeof buffer), error, buffer);
}

}  // namespace errno_text
