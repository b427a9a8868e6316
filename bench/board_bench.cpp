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
//   button latency a key's frame (EV_KEY and SYN_REPORT) written to the
//                  panel's node -> DiagnosticsCli -f's line read here,
//                  through boardhal; against bench_floor evdev reading a
//                  keypad of its own in the same testbed (a pseudo-terminal
//                  stands for each device, and a stream has one reader) and
//                  writing the same line. Presses and releases of Power
//                  alternate; 15 rounds of 200 (after 20 untimed), the two
//                  cases in a shuffled order per round, on the machine's
//                  CPUs as the kernel places the processes (as the
//                  simulator's event figure is taken: the chain has a
//                  process more than its floor, see bench/README.md); the
//                  median over the rounds of each round's median and p99;
//                  goal median <= 1.5x. Also against two bare processes,
//                  bench_floor evdev ... relay reading a third keypad and
//                  sending each event's record through a SOCK_SEQPACKET
//                  socket to bench_floor relayed, which writes the line: the
//                  shape of boardhal and the tool with no project code
//   button burst   10,000 button events (5,000 presses of Power, down and
//                  up) written as fast as the node takes them while the
//                  lines are read; every line checked, in order; events/s
//                  from the first write to the last line, against the floor
//                  reader; goal: none lost
//
// The testbed is on a tmpfs (/dev/shm) where there is one, as sysfs is in
// memory. The load (others' share of the machine) is taken around each
// figure, and a figure taken under more than 10 % is taken again (Load.h).
//
// Usage: bench_board --boardhal PATH --floor-server PATH --floor PATH --cli PATH [--smoke]
// (exit status 1 when a figure could not be made)
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/input.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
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

// panel-keys.umockdev's node, which boardhal reads as the front panel.
constexpr const char* kPanelNode = "/dev/input/event0";
// The floors' own keypads, which boardhal does not read: a pseudo-terminal
// stands for each device, and a stream has one reader.
constexpr const char* kFloorNode = "/dev/input/event9";
constexpr const char* kRelayNode = "/dev/input/event10";

std::string FloorKeypad(const std::string& node) {
    const std::string event = node.substr(node.find_last_of('/') + 1);
    const std::string number = event.substr(5);
    const std::string device = "/devices/platform/bench-keys" + number + "/input/input" + number;
    return "P: " + device + "\nE: SUBSYSTEM=input\nA: name=bench-keys" + number + "\n\nP: " + device + "/" + event +
           "\nN: input/" + event + "\nE: SUBSYSTEM=input\nE: DEVNAME=" + node +
           "\nA: dev=13:" + std::to_string(64 + std::stoi(number)) + "\nL: device=../../input" + number + "\n";
}
constexpr const char* kPressed = "State(Down)";
constexpr const char* kReleased = "State(Up)";
constexpr int kBurstEvents = 10000;

struct Settings {
    std::string boardhal;
    std::string floorServer;
    std::string floor;
    std::string cli;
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

// ---- buttons -----------------------------------------------------------------

// A press (or release) of Power and the SYN_REPORT that closes its frame,
// as the kernel hands them out, stamped now.
std::string PowerFrame(bool down) {
    input_event events[2] = {};
    const std::int64_t nowUs = bench::NowNs() / 1000;
    for (input_event& event : events) {
        event.input_event_sec = nowUs / 1000000;
        event.input_event_usec = nowUs % 1000000;
    }
    events[0].type = EV_KEY;
    events[0].code = KEY_POWER;
    events[0].value = down ? 1 : 0;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    return std::string(reinterpret_cast<const char*>(events), sizeof events);
}

// A reader of a node: boardhal with DiagnosticsCli -f, or the floor.
struct ButtonReader {
    const char* node;
    bench::Child* lines;
    bool down = false;  // the next frame presses
    std::vector<double> p50;
    std::vector<double> p99;
};

// One frame written, its line read: microseconds, or -1.
double Press(support::SysfsTestbed& testbed, ButtonReader& reader) {
    reader.down = !reader.down;
    const std::int64_t start = bench::NowNs();
    std::int64_t read = 0;
    if (!testbed.SendEvents(reader.node, PowerFrame(reader.down), std::chrono::milliseconds(5000)) ||
        !reader.lines->WaitForText(reader.down ? kPressed : kReleased, 5000, &read)) {
        return -1;
    }
    return static_cast<double>(read - start) / 1000.0;
}

bool PressRound(support::SysfsTestbed& testbed, ButtonReader& reader, int presses) {
    std::vector<double> samples;
    for (int i = 0; i < presses / 10 + presses; ++i) {
        const double us = Press(testbed, reader);
        if (us < 0) return false;
        if (i >= presses / 10) samples.push_back(us);
    }
    const bench::Summary summary = bench::Summarize(samples);
    reader.p50.push_back(summary.p50);
    reader.p99.push_back(summary.p99);
    return true;
}

// DiagnosticsCli -f against boardhal, once its first line shows it is
// subscribed (a press before that reaches nobody: the release that
// follows it is then what the next press undoes).
std::unique_ptr<bench::Child> StartMonitor(const Settings& settings, support::SysfsTestbed& testbed,
                                           const std::string& boardDir) {
    bench::Child::Options options;
    options.argv = {settings.cli, "-f"};
    options.environment = {"VIVU_RUNTIME_DIR=" + boardDir, "VIVU_LOG_FILE="};
    std::string error;
    auto cli = bench::Child::Spawn(options, error);
    if (!cli || !cli->WaitForText("enabling front panel diagnostic mode\n", 10000)) return nullptr;
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (!testbed.SendEvents(kPanelNode, PowerFrame(true), std::chrono::milliseconds(5000))) return nullptr;
        if (cli->WaitForText(kPressed, 200)) {
            const bool released = testbed.SendEvents(kPanelNode, PowerFrame(false), std::chrono::milliseconds(5000)) &&
                                  cli->WaitForText(kReleased, 5000);
            return released ? std::move(cli) : nullptr;
        }
        if (!testbed.SendEvents(kPanelNode, PowerFrame(false), std::chrono::milliseconds(5000))) return nullptr;
    }
    return nullptr;
}

bool ButtonLatency(const Settings& settings, support::SysfsTestbed& testbed, std::vector<ButtonReader>& readers,
                   std::vector<std::string>& rows) {
    const int rounds = settings.smoke ? 2 : 15;
    const int presses = settings.smoke ? 50 : 200;
    std::mt19937 shuffle(20261214);
    std::vector<std::size_t> order = {0, 1, 2};
    const bench::Take take = bench::TakeQuietly([&] {
        for (ButtonReader& reader : readers) {
            reader.p50.clear();
            reader.p99.clear();
        }
        for (int round = 0; round < rounds; ++round) {
            std::shuffle(order.begin(), order.end(), shuffle);
            for (std::size_t i : order) {
                if (!PressRound(testbed, readers[i], presses)) return false;
            }
        }
        return true;
    });
    if (!take.ok) {
        std::fprintf(stderr, "bench_board: a button's line did not come\n");
        return false;
    }
    for (const char* quantile : {"median", "p99"}) {
        const bool median = std::strcmp(quantile, "median") == 0;
        const double figure = bench::Summarize(median ? readers[0].p50 : readers[0].p99).p50;
        const double floor = bench::Summarize(median ? readers[1].p50 : readers[1].p99).p50;
        const double ratio = figure / floor;
        rows.push_back(Row({"`boardhal` button latency: a key's frame written to the panel's node → `-f`'s line, " +
                                std::string(quantile) + " of " + std::to_string(rounds) + " rounds' " + quantile + "s",
                            Format("%.1f µs", figure),
                            Format("%.1f µs", floor) + " `bench_floor evdev`: the same frame to a keypad of its own",
                            Format("%.2f×", ratio), median ? "≤ 1.5×" : "—", Load(take),
                            median ? (ratio <= kGoalRatio ? "yes" : "**NO**") : "n/a"}));
    }
    const double figure = bench::Summarize(readers[0].p50).p50;
    const double twoProcesses = bench::Summarize(readers[2].p50).p50;
    rows.push_back(
        Row({"`boardhal` button latency against two bare processes (evdev reader → SOCK_SEQPACKET → line "
             "writer), median of " +
                 std::to_string(rounds) + " rounds' medians",
             Format("%.1f µs", figure),
             Format("%.1f µs", twoProcesses) + " `bench_floor evdev … relay` → `bench_floor relayed`",
             Format("%.2f×", figure / twoProcesses), "—", Load(take), "n/a"}));
    return true;
}

// The burst written from a thread of its own while this one reads the
// lines: each in turn, so that one lost or out of order stops the count.
struct BurstResult {
    int lines = 0;
    double eventsPerSecond = 0;
};

BurstResult Burst(support::SysfsTestbed& testbed, ButtonReader& reader) {
    std::string frames;
    for (int i = 0; i < kBurstEvents; ++i) frames += PowerFrame(i % 2 == 0);
    BurstResult result;
    std::atomic<bool> sent{false};
    const std::int64_t start = bench::NowNs();
    std::thread sender([&] { sent = testbed.SendEvents(reader.node, frames, std::chrono::milliseconds(60000)); });
    std::int64_t last = start;
    for (; result.lines < kBurstEvents; ++result.lines) {
        if (!reader.lines->WaitForText(result.lines % 2 == 0 ? kPressed : kReleased, 10000, &last)) break;
    }
    sender.join();
    if (!sent) result.lines = -1;
    result.eventsPerSecond = result.lines * 1e9 / static_cast<double>(last - start);
    reader.down = false;  // the burst ends released
    return result;
}

bool ButtonBurst(support::SysfsTestbed& testbed, std::vector<ButtonReader>& readers, std::vector<std::string>& rows) {
    BurstResult board;
    BurstResult floor;
    const bench::Take take = bench::TakeQuietly([&] {
        board = Burst(testbed, readers[0]);
        floor = Burst(testbed, readers[1]);
        return board.lines >= 0 && floor.lines == kBurstEvents;
    });
    if (!take.ok) {
        std::fprintf(stderr, "bench_board: a burst could not be written, or the floor read %d of its %d events\n",
                     floor.lines, kBurstEvents);
        return false;
    }
    const int lost = kBurstEvents - board.lines;
    rows.push_back(
        Row({"`boardhal` button burst: 10,000 events (5,000 presses of Power) written at once → `-f`'s "
             "lines, each checked in order",
             Format("%.0f events/s", board.eventsPerSecond) + ", " + std::to_string(lost) + " lost",
             Format("%.0f events/s", floor.eventsPerSecond) + " `bench_floor evdev`",
             Format("%.2f×", board.eventsPerSecond / floor.eventsPerSecond), "0 lost", Load(take),
             lost == 0 ? "yes" : "**NO**"}));
    return true;
}

// A floor program in the testbed, or not, with `socket` (when not -1) as
// its descriptor 3, which is closed here then.
std::unique_ptr<bench::Child> StartFloor(const std::vector<std::string>& argv,
                                         const std::vector<std::string>& environment, int socket, std::string& error) {
    bench::Child::Options options;
    options.argv = argv;
    options.environment = environment;
    options.passFd = socket;
    auto floor = bench::Child::Spawn(options, error);
    if (socket >= 0) close(socket);
    return floor;
}

bool Buttons(const Settings& settings, support::SysfsTestbed& testbed, const std::string& boardDir, pid_t boardhal,
             std::vector<std::string>& rows) {
    std::string error;
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        std::fprintf(stderr, "bench_board: no socket pair for the two-process floor\n");
        return false;
    }
    auto floor = StartFloor({settings.floor, "evdev", kFloorNode}, testbed.Environment(), -1, error);
    auto relay = StartFloor({settings.floor, "evdev", kRelayNode, "relay"}, testbed.Environment(), pair[0], error);
    auto relayed = StartFloor({settings.floor, "relayed"}, {}, pair[1], error);
    auto cli = StartMonitor(settings, testbed, boardDir);
    if (!floor || !relay || !relayed || !cli) {
        std::fprintf(stderr, "bench_board: the floor reader or DiagnosticsCli -f did not start %s\n", error.c_str());
        return false;
    }
    // The request figure pinned boardhal and this thread to one CPU.
    if (!bench::AllowEveryCpu(0) || !bench::AllowEveryCpu(boardhal)) {
        std::fprintf(stderr, "bench_board: cannot let the processes run on every CPU again\n");
        return false;
    }
    std::vector<ButtonReader> readers = {{kPanelNode, cli.get(), false, {}, {}},
                                         {kFloorNode, floor.get(), false, {}, {}},
                                         {kRelayNode, relayed.get(), false, {}, {}}};
    bool ok = ButtonLatency(settings, testbed, readers, rows);
    ok = ok && ButtonBurst(testbed, readers, rows);
    cli->Signal(SIGINT);
    floor->Signal(SIGTERM);
    relay->Signal(SIGTERM);
    int status = -1;
    if (!cli->Wait(10000, &status) || status != 0) {
        std::fprintf(stderr, "bench_board: DiagnosticsCli -f did not end cleanly on SIGINT\n");
        ok = false;
    }
    (void)floor->Wait(5000);
    (void)relay->Wait(5000);
    (void)relayed->Wait(5000);  // it ends when the relay's socket closes
    return ok;
}

bool ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--boardhal" && hasValue) {
            settings.boardhal = argv[++i];
        } else if (arg == "--floor-server" && hasValue) {
            settings.floorServer = argv[++i];
        } else if (arg == "--floor" && hasValue) {
            settings.floor = argv[++i];
        } else if (arg == "--cli" && hasValue) {
            settings.cli = argv[++i];
        } else if (arg == "--smoke") {
            settings.smoke = true;
        } else {
            return false;
        }
    }
    return !settings.boardhal.empty() && !settings.floorServer.empty() && !settings.floor.empty() &&
           !settings.cli.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        std::fprintf(stderr,
                     "usage: bench_board --boardhal PATH --floor-server PATH --floor PATH --cli PATH [--smoke]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (settings.smoke) bench::SetMaxTakes(1);
    bench::PlaceScratchInMemory();
    support::SysfsTestbed testbed;
    for (const std::string& device : support::BoardDescriptions()) {
        std::string error;
        if (!testbed.Ok() || !testbed.Add(support::BoardTestFile(device + ".umockdev"), error)) {
            std::fprintf(stderr, "bench_board: no testbed: %s\n", error.c_str());
            return 1;
        }
    }
    for (const char* node : {kFloorNode, kRelayNode}) {
        std::string error;
        if (!testbed.AddText(FloorKeypad(node), error)) {
            std::fprintf(stderr, "bench_board: no keypad for a floor: %s\n", error.c_str());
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
    ok = Buttons(settings, testbed, boardDir, boardhal->Pid(), rows) && ok;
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
