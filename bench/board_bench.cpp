// bench_board: boardhal on simulated kernel devices (the board of
// tests/board in a umockdev testbed), its figures printed as markdown table
// rows (figure | measured | floor | ratio | goal | load | met):
//
//   per request    a brightness step (SetBrightness to UserInputHal: one
//                  backlight write; the level alternates between 4 and 6,
//                  so that every request writes) from a bare client, against
//                  bench_floor_server --write: the same exchange plus a bare
//                  write of the same attribute. Both servers run in the same
//                  testbed (umockdev's preload library rewrites the paths
//                  of both) on this program's CPU; 15 rounds of 2,000 timed
//                  requests (after 200 untimed), the two cases in a shuffled
//                  order per round; the median over the rounds of each
//                  round's median and p99; goal <= 1.5x
//   idle wake-ups  voluntary + involuntary context switches of every thread
//                  of boardhal (/proc/PID/task/*/status) over 10 s, with no
//                  client subscribed (goal 0: no timer runs) and with one
//                  voltage subscriber (goal one per period, 1 s)
//
// The testbed is on a tmpfs (/dev/shm) where there is one, as sysfs is in
// memory. The load (others' share of the machine) is taken around each
// figure, and a figure taken under more than 10 % is taken again (Load.h).
//
// Usage: bench_board --boardhal PATH --floor-server PATH [--smoke]
// (exit status 1 when a figure could not be made)
#include <dirent.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BareClient.h"
#include "BenchSupport.h"
#include "FloorWire.h"
#include "Load.h"
#include "SysfsTestbed.h"

namespace {

constexpr const char* kService = "UserInputHal";
constexpr const char* kPowerService = "PowerHal";
constexpr const char* kBacklight = "/sys/class/backlight/panel/brightness";
constexpr std::uint32_t kFrontPanelItem = 1;    // SetBrightness's item: the panel's backlight
constexpr std::uint32_t kLevels[2] = {4, 6};    // neither is the level the backlight is found at (5)
constexpr std::uint32_t kMaxBrightness = 1000;  // backlight.umockdev
constexpr double kGoalRatio = 1.5;
constexpr int kIdleWindowMs = 10000;
constexpr int kPublishPeriodMs = 1000;  // boardhal's default

struct Settings {
    std::string boardhal;
    std::string floorServer;
    bool smoke = false;
};

std::string Row(const std::vector<std::string>& cells) {
    std::string row = "|";
    for (const std::string& cell : cells) row += " " + cell + " |";
    return row;
}

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Load(const bench::Take& take) {
    std::string text = Format("%.0f %%", take.loadPercent);
    if (take.takes > 1) text += " (" + std::to_string(take.takes) + " takes)";
    return take.loadPercent > bench::kQuietPercent ? "**" + text + "**" : text;
}

// A server in the testbed, listening in `dir`; null (said on stderr) when
// it did not get ready.
std::unique_ptr<bench::Child> StartServer(const support::SysfsTestbed& testbed, const std::vector<std::string>& argv,
                                          const std::string& dir, const std::string& ready,
                                          const std::string& stderrPath) {
    if (mkdir(dir.c_str(), 0700) != 0) {
        std::fprintf(stderr, "bench_board: cannot create %s\n", dir.c_str());
        return nullptr;
    }
    bench::Child::Options options;
    options.argv = argv;
    options.environment = testbed.Environment();
    options.environment.push_back("VIVU_LOG_FILE=");
    options.stderrPath = stderrPath;
    std::string error;
    auto server = bench::Child::Spawn(options, error);
    if (!server || !server->WaitForText(ready, 10000)) {
        std::fprintf(stderr, "bench_board: %s did not start %s\n", argv[0].c_str(), error.c_str());
        return nullptr;
    }
    return server;
}

// ---- per request ------------------------------------------------------------

struct Case {
    bench::BareClient* client;
    pid_t server;
    std::uint32_t scale;  // the floor writes the request's value as it is
    std::vector<double> p50;
    std::vector<double> p99;
};

bool Step(Case& c, std::uint32_t& turn) {
    const std::uint32_t args[2] = {kFrontPanelItem, kLevels[++turn % 2] * c.scale};
    return c.client->Exchange(floorwire::kOpSetBrightness, args, 2);
}

bool RunRound(Case& c, int requests, int cpu) {
    if (!bench::PinToCpu(c.server, cpu)) return false;
    std::uint32_t turn = 0;
    for (int i = 0; i < requests / 10; ++i) {
        if (!Step(c, turn)) return false;
    }
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(requests));
    for (int i = 0; i < requests; ++i) {
        const std::int64_t start = bench::NowNs();
        if (!Step(c, turn)) return false;
        samples.push_back(static_cast<double>(bench::NowNs() - start) / 1000.0);
    }
    const bench::Summary summary = bench::Summarize(samples);
    c.p50.push_back(summary.p50);
    c.p99.push_back(summary.p99);
    return true;
}

bool TakeRounds(std::vector<Case>& cases, int rounds, int requests, int cpu) {
    std::mt19937 shuffle(20261213);
    std::vector<std::size_t> order(cases.size());
    for (Case& c : cases) {
        c.p50.clear();
        c.p99.clear();
    }
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), shuffle);
        for (std::size_t i : order) {
            if (!RunRound(cases[i], requests, cpu)) return false;
        }
    }
    return true;
}

bool PerRequest(const Settings& settings, const std::string& boardDir, pid_t boardhal, const std::string& floorDir,
                pid_t floorServer, std::vector<std::string>& rows) {
    bench::BareClient toBoardhal(boardDir + "/" + kService);
    bench::BareClient toFloor(floorDir + "/" + kService);
    if (!toBoardhal.Ok() || !toFloor.Ok()) {
        std::fprintf(stderr, "bench_board: a client could not reach its server\n");
        return false;
    }
    std::vector<Case> cases = {{&toBoardhal, boardhal, 1, {}, {}},
                               {&toFloor, floorServer, kMaxBrightness / 10, {}, {}}};
    const int cpu = bench::OnlineCpus() - 1;
    if (!bench::PinToCpu(0, cpu)) {
        std::fprintf(stderr, "bench_board: cannot pin this process to CPU %d\n", cpu);
        return false;
    }
    const int rounds = settings.smoke ? 2 : 15;
    const int requests = settings.smoke ? 500 : 2000;
    const bench::Take take = bench::TakeQuietly([&] { return TakeRounds(cases, rounds, requests, cpu); });
    if (!take.ok) {
        std::fprintf(stderr, "bench_board: a brightness step failed\n");
        return false;
    }
    for (const char* quantile : {"median", "p99"}) {
        const bool median = std::strcmp(quantile, "median") == 0;
        const double figure = bench::Summarize(median ? cases[0].p50 : cases[0].p99).p50;
        const double floor = bench::Summarize(median ? cases[1].p50 : cases[1].p99).p50;
        const double ratio = figure / floor;
        rows.push_back(Row({"`boardhal` per request: a brightness step (one backlight write; bare client, one CPU), " +
                                std::string(quantile) + " of " + std::to_string(rounds) + " rounds' " + quantile + "s",
                            Format("%.1f µs", figure),
                            Format("%.1f µs", floor) + " bare server + bare write of the same attribute, same testbed",
                            Format("%.2f×", ratio), median ? "≤ 1.5×" : "—", Load(take),
                            median ? (ratio <= kGoalRatio ? "yes" : "**NO**") : "n/a"}));
    }
    return true;
}

// ---- idle wake-ups ----------------------------------------------------------

// Context switches (voluntary + involuntary) of every thread of `pid`; -1
// when they cannot be read.
long long ContextSwitches(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return -1;
    long long total = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::stoll(line.substr(line.find(':') + 1));
            }
        }
    }
    closedir(dir);
    return total;
}

// Context switches of `pid` over the window; -1 when unreadable.
long long SwitchesOverWindow(pid_t pid, bench::Take& take) {
    long long switches = -1;
    take = bench::TakeQuietly([&] {
        const long long before = ContextSwitches(pid);
        const timespec window{kIdleWindowMs / 1000, 0};
        nanosleep(&window, nullptr);
        const long long after = ContextSwitches(pid);
        switches = before >= 0 && after >= before ? after - before : -1;
        return switches >= 0;
    });
    return switches;
}

bool IdleWakeUps(const std::string& boardDir, pid_t boardhal, std::vector<std::string>& rows) {
    const timespec settle{1, 0};
    nanosleep(&settle, nullptr);  // the previous figure's client has gone
    bench::Take quiet;
    const long long unsubscribed = SwitchesOverWindow(boardhal, quiet);
    bench::BareClient subscriber(boardDir + "/" + kPowerService);
    const std::uint32_t topic[2] = {floorwire::kVoltageStatusGroup, floorwire::kVoltageStatusItem};
    if (!subscriber.Ok() || !subscriber.Exchange(floorwire::kOpSubscribe, topic, 2)) {
        std::fprintf(stderr, "bench_board: cannot subscribe to the voltage status\n");
        return false;
    }
    nanosleep(&settle, nullptr);
    bench::Take subscribed;
    const long long withSubscriber = SwitchesOverWindow(boardhal, subscribed);
    if (unsubscribed < 0 || withSubscriber < 0) {
        std::fprintf(stderr, "bench_board: cannot read boardhal's context switches\n");
        return false;
    }
    const double seconds = kIdleWindowMs / 1000.0;
    const long long periods = kIdleWindowMs / kPublishPeriodMs;
    rows.push_back(Row({"`boardhal` idle, no subscriber: context switches over 10 s", std::to_string(unsubscribed), "—",
                        "—", "0", Load(quiet), unsubscribed == 0 ? "yes" : "**NO**"}));
    rows.push_back(
        Row({"`boardhal` idle, one voltage subscriber: context switches over 10 s",
             std::to_string(withSubscriber) + Format(" (%.1f/s)", static_cast<double>(withSubscriber) / seconds),
             std::to_string(periods) + " publish periods of 1 s", "—", "one per period", Load(subscribed),
             withSubscriber >= periods - 1 && withSubscriber <= periods + 1 ? "yes" : "**NO**"}));
    return true;
}

// sysfs lives in memory; a testbed on a disk file system would have each
// truncating write wait on the journal (about 250 µs on ext4), which drowns
// what the servers themselves cost. The testbed and the runtime
// directories go to /dev/shm when it is a tmpfs. Called before anything
// asks for the temporary directory (GLib reads it once).
void PlaceScratchInMemory() {
    struct statfs shm {};
    if (statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC) setenv("TMPDIR", "/dev/shm", 1);
}

bool ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--boardhal" && hasValue) {
            settings.boardhal = argv[++i];
        } else if (arg == "--floor-server" && hasValue) {
            settings.floorServer = argv[++i];
        } else if (arg == "--smoke") {
            settings.smoke = true;
        } else {
            return false;
        }
    }
    return !settings.boardhal.empty() && !settings.floorServer.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        std::fprintf(stderr, "usage: bench_board --boardhal PATH --floor-server PATH [--smoke]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (settings.smoke) bench::SetMaxTakes(1);
    PlaceScratchInMemory();
    support::SysfsTestbed testbed;
    for (const std::string& device : support::BoardDescriptions()) {
        std::string error;
        if (!testbed.Ok() || !testbed.Add(support::BoardTestFile(device + ".umockdev"), error)) {
            std::fprintf(stderr, "bench_board: no testbed: %s\n", error.c_str());
            return 1;
        }
    }
    bench::TempDir scratch;
    const std::string boardDir = scratch.Path() + "/board";
    const std::string floorDir = scratch.Path() + "/floor";
    const std::string errors = scratch.Path() + "/stderr.txt";
    auto boardhal = StartServer(
        testbed, {settings.boardhal, "--board", support::BoardTestFile("board.toml"), "--runtime-dir", boardDir},
        boardDir, "boardhal: ready in", errors);
    auto floorServer = StartServer(testbed, {settings.floorServer, "--write", kBacklight, floorDir, kService}, floorDir,
                                   "ready\n", errors);
    if (!scratch.Ok() || !boardhal || !floorServer) return 1;
    std::vector<std::string> rows;
    bool ok = PerRequest(settings, boardDir, boardhal->Pid(), floorDir, floorServer->Pid(), rows);
    ok = IdleWakeUps(boardDir, boardhal->Pid(), rows) && ok;
    for (auto* server : {boardhal.get(), floorServer.get()}) {
        int status = -1;
        server->Signal(SIGTERM);
        if (!server->Wait(5000, &status) || status != 0) {
            std::fprintf(stderr, "bench_board: a server did not end cleanly on SIGTERM\n");
            ok = false;
        }
    }
    for (const std::string& row : rows) std::printf("%s\n", row.c_str());
    return ok ? 0 : 1;
}
