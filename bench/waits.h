// How late a hold's wait ends, against its floor; part of bench_ipc.
#pragma once

#include "Results.h"

namespace waits {

// Adds the groups wait_pause, wait_floor and wait_ppoll_timeout (lateness
// in µs: p25, p50, p75). 0 when measured.
int Measure(bench::Results& results, bool smoke);

}  // namespace waits
