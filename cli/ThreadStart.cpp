/*
 * Routes each thread start through a swappable function pointer that begins as pthread_create with
 * default attributes and a null argument.
 */
#include "ThreadStart.h"

namespace threads {

namespace {

int RealStart(pthread_t* thread, void* (*function)(void*)) {
    return pthread_create(thread, nullptr, function, nullptr);
}

StartFunction current = RealStart;

}  // namespace

int StartThread(pthread_t* thread, void* (*function)(void*)) { return current(thread, function); }

StartFunction SetStartFunction(StartFunction function) {
    const StartFunction previous = current;
    // Null maps back to RealStart, so current is never null when StartThread calls it.
    current = function != nullptr ? function : RealStart;
    return previous;
}

}  // namespace threads
