// Hold figures: wall time (spawn -> reaped) of DiagnosticsCli -b, -l and -d
// against devicesim, minus the holds they define, each round paired with
// its floor: bench_floor_client making the same SOCK_SEQPACKET exchanges
// and the same relative sleeps against bench_floor_server (bare programs,
// no project code). Both servers run as their own processes for the whole
// figure. The figures are interleaved round by round, and within a pair
// the order alternates, so that a slow stretch of the machine falls on
// both; a pair taken while others used more than 10 % of the machine is
// taken again.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "E2e.h"
#include "FloorWire.h"

namespace e2e {

namespace {

constexpr const char* kService = "UserInputHal";
// The arguments the tests send (modes, port, brightness item and levels):
// a bare server ignores them, they only give the records their sizes.
constexpr int kLedTestMode = 1;
constexpr int kNormalMode = 0;
constexpr int kFrontPort = 0;
constexpr int kFrontPanelItem = 0;
constexpr int kDarkOn = 1;
constexpr int kDarkOff = 0;

std::string Exchange(std::uint16_t op, std::vector<int> args) {
    std::string step = "r" + std::to_string(op);
    for (int arg : args) step += ":" + std::to_string(arg);
    return step;
}

std::string Sleep(int ms) { return "s" + std::to_string(ms); }

struct Hold {
    const char* option;
    const char* group;
    int definedMs;                  // the sleeps the test defines
    std::vector<std::string> steps; // the floor client's exchanges and sleeps
};

// -b: 22 exchanges, 23 sleeps (1 s, ten 0.5 s steps up, 1 s, ten down, 1 s).
Hold Brightness() {
    Hold hold{"-b", "hold_b_ms", 13000, {}};
    const std::string set = Exchange(floorwire::kOpSetBrightness, {kFrontPanelItem, 0});
    hold.steps.push_back(set);
    hold.steps.push_back(Sleep(1000));
    for (int pass = 0; pass < 2; ++pass) {
        for (int step = 0; step < 10; ++step) {
            hold.steps.push_back(set);
            hold.steps.push_back(Sleep(500));
        }
        hold.steps.push_back(Sleep(1000));
    }
    hold.steps.push_back(set);
    return hold;
}

Hold Led() {
    return Hold{"-l", "hold_l_ms", 5000,
                {Exchange(floorwire::kOpSetDisplayMode, {kLedTestMode}),
                 Exchange(floorwire::kOpSetCameraMode, {kFrontPort, kLedTestMode}), Sleep(5000),
                 Exchange(floorwire::kOpSetDisplayMode, {kNormalMode}),
                 Exchange(floorwire::kOpSetCameraMode, {kFrontPort, kNormalMode})}};
}

Hold Dark() {
    return Hold{"-d", "hold_d_ms", 3000,
                {Exchange(floorwire::kOpEnterDarkMode, {kDarkOn}), Sleep(3000),
                 Exchange(floorwire::kOpEnterDarkMode, {kDarkOff})}};
}

// A server process for the whole figure, listening in `dir`.
std::unique_ptr<bench::Child> StartServer(Bench& bench, const std::vector<std::string>& argv, const std::string& dir,
                                          const std::string& ready) {
    if (mkdir(dir.c_str(), 0700) != 0) {
        bench.Fail("cannot create " + dir);
        return nullptr;
    }
    Bench::SpawnOptions options;
    options.dir = dir;
    options.logFile = false;
    auto server = bench.Spawn(argv, options);
    if (server && !server->WaitForText(ready, 10000)) {
        bench.Fail(argv[0] + " did not start: " + server->Output());
        return nullptr;
    }
    return server;
}

// Wall time of a run of `argv` that ends with status 0, in ms; < 0 when not.
double TimedRun(Bench& bench, const std::vector<std::string>& argv, const std::string& dir, int boundMs) {
    Bench::SpawnOptions options;
    options.capture = false;
    options.dir = dir;
    options.logFile = false;
    const std::int64_t start = bench::NowNs();
    auto child = bench.Spawn(argv, options);
    if (!child) return -1;
    int status = -1;
    const bool ended = child->Wait(boundMs, &status);
    const std::int64_t end = bench::NowNs();
    if (!ended || status != 0) {
        bench.Fail(argv[0] + " " + argv[1] + " failed (status " + std::to_string(status) + ")");
        return -1;
    }
    return static_cast<double>(end - start) / 1e6;
}

struct HoldFigures {
    std::vector<double> tool;
    std::vector<double> floor;
    std::vector<double> paired;  // tool - floor, round by round
    std::vector<double> loads;   // others' share during each kept pair
    int takes = 0;
};

struct Servers {
    std::string simDir;
    std::string floorDir;
};

// One round of `hold`: the tool and its floor, in the order `toolFirst`.
bool Round(Bench& bench, const Servers& servers, const Hold& hold, bool toolFirst, HoldFigures& figures) {
    std::vector<std::string> client = {bench.settings.floorClient, servers.floorDir + "/" + kService};
    client.insert(client.end(), hold.steps.begin(), hold.steps.end());
    const int boundMs = hold.definedMs + 10000;
    double tool = -1;
    double floor = -1;
    const bench::Take take = bench::TakeQuietly([&] {
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == toolFirst) {
                tool = TimedRun(bench, {bench.settings.cli, hold.option}, servers.simDir, boundMs);
            } else {
                floor = TimedRun(bench, client, servers.floorDir, boundMs);
            }
        }
        return tool >= 0 && floor >= 0;
    });
    figures.takes += take.takes;
    if (!take.ok) return false;
    figures.tool.push_back(tool - hold.definedMs);
    figures.floor.push_back(floor - hold.definedMs);
    figures.paired.push_back(tool - floor);
    figures.loads.push_back(take.loadPercent);
    return true;
}

void Report(Bench& bench, const Hold& hold, const HoldFigures& figures) {
    const std::string group = hold.group;
    bench.results.Summary(group, figures.tool);
    bench.results.Summary(group + "_floor", figures.floor);
    bench.results.Summary(group + "_paired", figures.paired);
    bench.results.Set(group, "defined_ms", hold.definedMs);
    const bench::Summary loads = bench::Summarize(figures.loads);
    bench.results.Set(group, "load_pct", loads.p50);
    bench.results.Set(group, "load_max_pct", loads.max);
    bench.results.Set(group, "takes", figures.takes);
    bench.results.Set(group, "rounds", static_cast<double>(figures.loads.size()));
}

}  // namespace

void Holds(Bench& bench) {
    const Servers servers{bench.scratch.Path() + "/holds-sim", bench.scratch.Path() + "/holds-floor"};
    auto simulator = StartServer(bench, {bench.settings.devicesim, "--runtime-dir", servers.simDir, "--no-stdin"},
                                 servers.simDir, "devicesim: ready in");
    auto floorServer = StartServer(bench, {bench.settings.floorServer, servers.floorDir, kService}, servers.floorDir,
                                   "ready\n");
    if (!simulator || !floorServer) return;
    const std::vector<Hold> holds = {Brightness(), Led(), Dark()};
    std::vector<HoldFigures> figures(holds.size());
    const int rounds = bench.settings.smoke ? 1 : 15;
    bool broken = false;
    for (int round = 0; round < rounds && !broken; ++round) {
        for (std::size_t h = 0; h < holds.size() && !broken; ++h) {
            broken = !Round(bench, servers, holds[h], round % 2 == 0, figures[h]);
        }
    }
    for (std::size_t h = 0; h < holds.size(); ++h) Report(bench, holds[h], figures[h]);
    for (auto* server : {simulator.get(), floorServer.get()}) {
        int status = -1;
        server->Signal(SIGTERM);
        if (!server->Wait(5000, &status) || status != 0) bench.Fail("a hold's server did not end cleanly on SIGTERM");
    }
}

}  // namespace e2e
