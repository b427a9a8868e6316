// What the program does when memory runs out.
//
// The program's own code throws nothing, but the C++ library reports a
// failed allocation by throwing std::bad_alloc. DiagnosticsCli catches it
// where its threads begin (the monitor thread, the entry) and around the
// selected test, says so on stderr, puts the device back and ends with
// status 1. All of that needs a little memory too: the exception object
// itself, the request that puts the device back. So a reserve is set aside
// before anything else is allocated and given back at the first failure,
// just before std::bad_alloc is thrown. Should memory run out again after
// that, nothing more can be done safely: the program says so and exits at
// once with status 1.
#pragma once

#include <new>

namespace out_of_memory {

// Holds the reserve, and the new-handler that gives it back, for its
// lifetime: construct it first thing in the entry.
class Reserve {
public:
    Reserve();
    // Frees what is left of the reserve and puts the previous handler back.
    ~Reserve();
    Reserve(const Reserve&) = delete;
    Reserve& operator=(const Reserve&) = delete;

    // False when not even the reserve could be had; nothing is installed then.
    bool Held() const { return held; }

private:
    std::new_handler previous = nullptr;
    bool held = false;
};

// Says on stderr that memory ran out, with no allocation of its own.
void Report();

}  // namespace out_of_memory
