// What other processes took of the machine while a figure was measured.
//
// A figure made of whole processes is only as good as the CPUs it got: the
// share of all CPU time (every CPU, /proc/stat) that was busy but not spent
// by this program or its descendants (live ones from /proc/PID/stat, ended
// ones through the reaped children's times) is the load the figure reports,
// and a take under more than kQuietPercent is taken again.
#pragma once

#include <functional>

namespace bench {

constexpr double kQuietPercent = 10.0;
constexpr int kMaxTakes = 4;

// How many takes TakeQuietly may make (kMaxTakes unless set; a smoke run
// sets 1: it proves the figures can be made, and stays short).
void SetMaxTakes(int takes);

struct CpuTicks {
    long long busy = 0;   // every CPU, not idle (steal included)
    long long total = 0;  // every CPU
    long long ours = 0;   // this process and its descendants
};

CpuTicks ReadCpuTicks();

// Others' share of the machine between two readings, in percent.
double OthersPercent(const CpuTicks& before, const CpuTicks& after);

struct Take {
    bool ok = false;        // the last take succeeded
    double loadPercent = 0; // others' share during the kept take
    int takes = 0;          // how many were made
};

// Runs `take` (which must start from scratch each time and return false on
// a broken measurement) until others used at most kQuietPercent during it,
// at most the set number of times; the last take's figures stand.
Take TakeQuietly(const std::function<bool()>& take);

}  // namespace bench
