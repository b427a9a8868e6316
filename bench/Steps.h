// Whole runs of a client (DiagnosticsCli or a bare floor client) against
// bench_floor_server with its stamps on, taken apart step by step, so that a
// regression names its step:
//
//   start     spawn -> the first request reaches the server
//   server    the server's own time, request in -> reply out, over all
//   between   reply out -> next request in where the test defines no wait
//             (the client's work between two exchanges), over all
//   late      reply out -> next request in, less the wait the test defines
//             there, over all waits: how late the waits end (with the
//             client's work after each)
//   end       last reply out -> the process reaped
//
// The five add up to the wall time less the waits the test defines. The
// server's stamps and this driver's spawn and reap times are on one clock
// (CLOCK_MONOTONIC).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "E2e.h"

namespace e2e {

// bench_floor_server --stamps, serving UserInputHal and AccelHal in `dir`
// for a whole figure.
class StampingServer {
public:
    bool Start(Bench& bench, const std::string& dir);
    // What the server noted since the last call: "a:NS", "q:NS", ...
    bool Collect(std::vector<std::pair<char, std::int64_t>>& stamps);
    // Ends the server (SIGTERM); false when it did not end cleanly.
    bool Stop();
    const std::string& Dir() const { return directory; }

private:
    Bench* bench = nullptr;
    std::string directory;
    std::unique_ptr<bench::Child> server;
};

struct Steps {
    double startMs = 0;
    double serverMs = 0;
    double betweenMs = 0;
    double lateMs = 0;
    double endMs = 0;
    double closedMs = 0;             // last reply out -> the connection closed (part of end)
    std::vector<double> lateEachMs;  // each wait's lateness
};

struct TimedRun {
    double wallMs = 0;  // spawn -> reaped
    double cpuMs = 0;   // the process's user and system time
    long majorFaults = 0;  // page faults that had to read the disk
    Steps steps;
};

// Runs `argv` (in the server's directory) to the end, which must be status
// 0, its program file read into the page cache first (see Steps.cpp); `waitsMs` is the wait the test defines after each reply but the last
// (0: none), so one fewer than its exchanges. False (and a failure noted)
// when the run or its stamps were not what the test makes.
bool Time(Bench& bench, StampingServer& server, const std::vector<std::string>& argv, const std::vector<int>& waitsMs,
          int boundMs, TimedRun& run);

// The medians of many runs' steps under `group`: start_ms, server_ms,
// between_ms, late_ms, late_each_ms (over every wait of every run), end_ms,
// closed_ms and cpu_ms; major_faults is the mean per run.
void ReportSteps(Bench& bench, const std::string& group, const std::vector<TimedRun>& runs);

}  // namespace e2e
