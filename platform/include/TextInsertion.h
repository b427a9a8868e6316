// Our own addition to the platform's interface (the device's platform has
// no such header); the console and the log records use it.
//
// Text put together with `<<`, as the console lines and log records are
// written, without the iostream machinery: a program that never touches a
// stream carries none of it (its locale set-up at start, its run-time
// relocations, its size on the device's flash). Values look as the standard
// streams print them with their default settings: whole numbers in decimal,
// an enumerator as its number, a bool as 1 or 0, any char type as the character itself, a double as %g
// (six significant digits), and Hex(n) as lower-case hexadecimal digits
// without a prefix.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace text {

// A whole number to be written in hexadecimal.
struct Hex {
    unsigned long long value;
};

// Gives `Sink` (which derives from it and has Append(const char*, size_t))
// the insertions.
template <typename Sink>
class Insertions {
public:
    Sink& operator<<(const char* text) { return Put(text, std::strlen(text)); }
    Sink& operator<<(const std::string& text) { return Put(text.data(), text.size()); }
    Sink& operator<<(std::string_view text) { return Put(text.data(), text.size()); }
    Sink& operator<<(char c) { return Put(&c, 1); }
    Sink& operator<<(signed char c) { return *this << static_cast<char>(c); }
    Sink& operator<<(unsigned char c) { return *this << static_cast<char>(c); }
    Sink& operator<<(bool value) { return Put(value ? "1" : "0", 1); }
    template <typename Number, std::enable_if_t<std::is_integral<Number>::value, int> = 0>
    Sink& operator<<(Number value) {
        return Digits(value, 10);
    }
    template <typename Enum, std::enable_if_t<std::is_enum<Enum>::value, int> = 0>
    Sink& operator<<(Enum value) {
        return Digits(static_cast<std::underlying_type_t<Enum>>(value), 10);
    }
    Sink& operator<<(Hex hex) { return Digits(hex.value, 16); }
    Sink& operator<<(double value) {
        char digits[32];
        const int length = std::snprintf(digits, sizeof digits, "%g", value);
        return Put(digits, length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    // A stream would print the address; nothing here wants one.
    Sink& operator<<(const void*) = delete;
    // Manipulators such as console::endl.
    Sink& operator<<(Sink& (*manipulator)(Sink&)) { return manipulator(static_cast<Sink&>(*this)); }

protected:
    Insertions() = default;

private:
    template <typename Number>
    Sink& Digits(Number value, int base) {
        char digits[72];  // a 64-bit value in base 2 and a sign would fit
        const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value, base);
        return Put(digits, static_cast<std::size_t>(written.ptr - digits));
    }
    Sink& Put(const char* data, std::size_t size) {
        Sink& sink = static_cast<Sink&>(*this);
        sink.Append(data, size);
        return sink;
    }
};

}  // namespace text
