// Linked into every program that diag_link_program links with a static
// libstdc++ (cmake/ProgramLinking.cmake), which also renames libstdc++'s
// call to the demangler to this function (--wrap=__cxa_demangle).
//
// The one caller is libstdc++'s terminate handler, which names the type of
// an exception that nothing caught ("terminate called after throwing an
// instance of 'St9bad_alloc'"). It prints the name as it is when it cannot
// be demangled, and that is all this says: the demangler is about 50 KB,
// a sixth of the program on the device's flash, for a line that only a
// programming error can bring up.
#include <cstddef>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the linker's --wrap gives the call
extern "C" char* __wrap___cxa_demangle(const char* /*mangled*/, char* /*output*/, std::size_t* /*length*/,
                                       int* status) {
    constexpr int kInvalidName = -2;  // the status __cxa_demangle gives a name it cannot read
    if (status != nullptr) *status = kInvalidName;
    return nullptr;
}
