// Starting the monitor thread goes through here so tests can make it fail.
#pragma once

#include <pthread.h>

namespace threads {

using StartFunction = int (*)(pthread_t* thread, void* (*function)(void*));

// Starts `function` with default attributes and a null argument; 0 or the
// error number pthread_create returned.
int StartThread(pthread_t* thread, void* (*function)(void*));

// Replaces how threads are started; null restores pthread_create. Returns
// the previous function.
StartFunction SetStartFunction(StartFunction function);

}  // namespace threads
