// Hold figures: wall time (spawn -> reaped) and CPU time of DiagnosticsCli
// -b, -l and -d, minus the waits they define, each round taken with its two
// floors: bench_floor_client making the same exchanges and the same waits,
// each counted from the reply before it as the tests count theirs, with
// absolute sleeps and a timer slack of 1 ns (the floor) or with relative
// sleeps and the default slack (the second row). All three run against one
// bench_floor_server with its stamps on (no project code in the server or
// the floors), so each run is also taken apart step by step (Steps.h). The
// figures are interleaved round by round, and within a round the order of
// the three rotates, so that a slow stretch of the machine falls on all of
// them; a round taken while others used more than 10 % of the machine is
// taken again.
#include <string>
#include <vector>

#include "E2e.h"
#include "FloorWire.h"
#include "Steps.h"

namespace e2e {

namespace {

// The arguments the tests send (modes, port, brightness item and levels):
// the bare server ignores them, they give the records their sizes.
constexpr int kLedTestMode = 1;
constexpr int kNormalMode = 0;
constexpr int kFrontPort = 0;
constexpr int kFrontPanelItem = 1;
constexpr int kDarkOn = 1;
constexpr int kDarkOff = 0;
constexpr int kBrightnessOff = 0;
constexpr int kBrightnessDefault = 5;

std::string Exchange(std::uint16_t op, std::vector<int> args) {
    std::string step = "r" + std::to_string(op);
    for (int arg : args) step += ":" + std::to_string(arg);
    return step;
}

std::string Wait(int ms) { return "w" + std::to_string(ms); }

struct Hold {
    const char* option;
    const char* group;
    std::vector<std::string> steps;  // the floor client's exchanges and waits

    // The wait after each reply but the last, as Steps.h wants them.
    std::vector<int> WaitsMs() const {
        std::vector<int> waits;
        for (const std::string& step : steps) {
            if (step[0] == 'r') waits.push_back(0);
            if (step[0] == 'w') waits.back() = std::stoi(step.substr(1));
        }
        waits.pop_back();
        return waits;
    }
    int DefinedMs() const {
        int sum = 0;
        for (int ms : WaitsMs()) sum += ms;
        return sum;
    }
};

// -b: 22 exchanges and 21 waits, each from the reply before it: off, 1 s;
// levels 1 to 10 half a second each, the last one's wait 1.5 s; levels 10
// to 1 likewise; the default level. 13 s in all.
Hold Brightness() {
    Hold hold{"-b", "hold_b_ms", {}};
    const auto set = [](int level) { return Exchange(floorwire::kOpSetBrightness, {kFrontPanelItem, level}); };
    hold.steps = {set(kBrightnessOff), Wait(1000)};
    for (int pass = 0; pass < 2; ++pass) {
        for (int step = 0; step < 10; ++step) {
            hold.steps.push_back(set(pass == 0 ? step + 1 : 10 - step));
            hold.steps.push_back(Wait(step < 9 ? 500 : 1500));
        }
    }
    hold.steps.push_back(set(kBrightnessDefault));
    return hold;
}

Hold Led() {
    return Hold{"-l",
                "hold_l_ms",
                {Exchange(floorwire::kOpSetDisplayMode, {kLedTestMode}),
                 Exchange(floorwire::kOpSetCameraMode, {kFrontPort, kLedTestMode}), Wait(5000),
                 Exchange(floorwire::kOpSetDisplayMode, {kNormalMode}),
                 Exchange(floorwire::kOpSetCameraMode, {kFrontPort, kNormalMode})}};
}

Hold Dark() {
    return Hold{"-d",
                "hold_d_ms",
                {Exchange(floorwire::kOpEnterDarkMode, {kDarkOn}), Wait(3000),
                 Exchange(floorwire::kOpEnterDarkMode, {kDarkOff})}};
}

// The three that a round runs: the tool, its floor, the relative-sleep floor.
constexpr int kRunners = 3;
constexpr const char* kSuffixes[kRunners] = {"", "_floor", "_floor_rel"};

std::vector<std::string> Argv(Bench& bench, const StampingServer& server, const Hold& hold, int runner) {
    if (runner == 0) return {bench.settings.cli, hold.option};
    std::vector<std::string> argv = {bench.settings.floorClient};
    if (runner == 2) argv.push_back("--relative");
    argv.push_back(server.Dir() + "/UserInputHal");
    argv.insert(argv.end(), hold.steps.begin(), hold.steps.end());
    return argv;
}

struct HoldFigures {
    std::vector<TimedRun> runs[kRunners];
    std::vector<double> paired;  // tool - floor, round by round
    std::vector<double> loads;   // others' share during each kept round
    int takes = 0;
};

bool Round(Bench& bench, StampingServer& server, const Hold& hold, int round, HoldFigures& figures) {
    const std::vector<int> waits = hold.WaitsMs();
    const int boundMs = hold.DefinedMs() + 10000;
    TimedRun taken[kRunners];
    const bench::Take take = bench::TakeQuietly([&] {
        for (int turn = 0; turn < kRunners; ++turn) {
            const int runner = (turn + round) % kRunners;
            if (!Time(bench, server, Argv(bench, server, hold, runner), waits, boundMs, taken[runner])) return false;
        }
        return true;
    });
    figures.takes += take.takes;
    if (!take.ok) return false;
    for (int runner = 0; runner < kRunners; ++runner) figures.runs[runner].push_back(taken[runner]);
    figures.paired.push_back(taken[0].wallMs - taken[1].wallMs);
    figures.loads.push_back(take.loadPercent);
    return true;
}

void Report(Bench& bench, const Hold& hold, const HoldFigures& figures) {
    const std::string group = hold.group;
    for (int runner = 0; runner < kRunners; ++runner) {
        std::vector<double> overMs;
        for (const TimedRun& run : figures.runs[runner]) overMs.push_back(run.wallMs - hold.DefinedMs());
        bench.results.Summary(group + kSuffixes[runner], overMs);
        ReportSteps(bench, group + kSuffixes[runner], figures.runs[runner]);
    }
    bench.results.Summary(group + "_paired", figures.paired);
    bench.results.Set(group, "defined_ms", hold.DefinedMs());
    bench.results.Set(group, "exchanges", static_cast<double>(hold.WaitsMs().size() + 1));
    const bench::Summary loads = bench::Summarize(figures.loads);
    bench.results.Set(group, "load_pct", loads.p50);
    bench.results.Set(group, "load_max_pct", loads.max);
    bench.results.Set(group, "takes", figures.takes);
    bench.results.Set(group, "rounds", static_cast<double>(figures.loads.size()));
}

}  // namespace

void Holds(Bench& bench) {
    StampingServer server;
    if (!server.Start(bench, bench.scratch.Path() + "/holds")) return;
    const std::vector<Hold> holds = {Brightness(), Led(), Dark()};
    std::vector<HoldFigures> figures(holds.size());
    const int rounds = bench.settings.smoke ? 1 : 15;
    bool broken = false;
    for (int round = 0; round < rounds && !broken; ++round) {
        for (std::size_t h = 0; h < holds.size() && !broken; ++h) {
            broken = !Round(bench, server, holds[h], round, figures[h]);
        }
    }
    for (std::size_t h = 0; h < holds.size(); ++h) Report(bench, holds[h], figures[h]);
    if (!server.Stop()) bench.Fail("the holds' server did not end cleanly on SIGTERM");
}

}  // namespace e2e
