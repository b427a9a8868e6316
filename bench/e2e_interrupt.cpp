// Ctrl-C figure: SIGINT to DiagnosticsCli -f parked in its wait -> the
// "disabling" line read here; floor: bench_floor ppoll, a bare process
// whose SIGINT is deliverable only inside ppoll, printing one line.
#include <signal.h>

#include "E2e.h"

namespace e2e {

namespace {

// Milliseconds from SIGINT to the monitor's disabling line; < 0 on failure.
double MonitorInterrupt(Bench& bench) {
    auto cli = bench.StartMonitor();
    if (!cli) return -1;
    SleepMs(20);  // the monitor is parked in its receive wait
    const std::int64_t start = bench::NowNs();
    cli->Signal(SIGINT);
    std::int64_t seen = 0;
    if (!cli->WaitForText(kDisabled, 7000, &seen)) {
        bench.Fail("no disabling message after SIGINT");
        return -1;
    }
    int status = -1;
    if (!cli->Wait(5000, &status) || status != 0) bench.Fail("DiagnosticsCli -f did not exit 0 after SIGINT");
    return static_cast<double>(seen - start) / 1e6;
}

// The same for the bare ppoll process.
double FloorInterrupt(Bench& bench) {
    auto floor = bench.Spawn({bench.settings.floor, "ppoll"});
    if (!floor || !floor->WaitForText("ready\n", 5000)) {
        bench.Fail("bench_floor ppoll did not start");
        return -1;
    }
    SleepMs(20);
    const std::int64_t start = bench::NowNs();
    floor->Signal(SIGINT);
    std::int64_t seen = 0;
    if (!floor->WaitForText("interrupted\n", 7000, &seen)) {
        bench.Fail("bench_floor ppoll did not wake");
        return -1;
    }
    floor->Wait(5000);
    return static_cast<double>(seen - start) / 1e6;
}

}  // namespace

void Interrupt(Bench& bench) {
    const int runs = bench.settings.smoke ? 3 : 30;
    std::vector<double> figure;
    std::vector<double> base;
    const bench::Take take = bench::TakeQuietly([&] {
        figure.clear();
        base.clear();
        for (int i = 0; i < runs; ++i) {
            const double cli = MonitorInterrupt(bench);
            const double floor = FloorInterrupt(bench);
            if (cli < 0 || floor < 0) return false;
            figure.push_back(cli);
            base.push_back(floor);
        }
        return true;
    });
    if (!take.ok) return;
    bench.results.Summary("interrupt_ms", figure);
    bench.results.Summary("interrupt_floor_ms", base);
    bench.NoteTake("interrupt_ms", take);
}

}  // namespace e2e
