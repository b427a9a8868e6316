// Figures of the IPC endpoint's limits in the real DiagnosticsCli, printed
// as markdown table rows (figure | measured | floor | ratio | goal | met):
//
//   memory under a flood   peak RSS (bench_floor rss) of DiagnosticsCli -p while a
//                          service of this driver floods it with events
//                          during the GetVoltages request (small voltage
//                          events; 4 KiB events), against the peak RSS of
//                          the same run without the flood (the median of
//                          5 runs); goal: the flood adds at most the
//                          endpoint's backlog bound and a fifth more
//   service restarts       DiagnosticsCli -f against the simulator (on a
//                          thread here), 50 x `restart UserInputHal 100`
//                          with one event every 10 ms: events published
//                          once -f had subscribed again that were not
//                          reported (goal 0), and how long after the
//                          service was back it subscribed
//
// Usage: bench_limits --cli PATH --floor PATH [--smoke]   (exit status 1 when
// a run fails; --floor: bench_floor, whose rss launcher takes the peaks)
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "DeviceSim.h"
#include "Protocol.h"
#include "Socket.h"
#include "VivuIpc.h"
#include "Wire.h"

namespace {

using bench::Child;

constexpr unsigned kVoltageGroup = protocol::kVoltageStatus.group;
constexpr unsigned kVoltageItem = protocol::kVoltageStatus.itemId;

// A PowerHal of this driver: accepts Subscribe, and answers GetVoltages
// after flooding the asker with `floodPayload`-byte voltage events for
// `floodMs` (none when 0); then sends four ordinary readings.
class FloodingPowerHal {
public:
    FloodingPowerHal(const std::string& dir, std::size_t floodPayload, int floodMs)
        : payloadSize(floodPayload), floodMs(floodMs) {
        listenFd = sock::Listen(dir + "/PowerHal");
        if (listenFd >= 0) thread = std::thread([this] { Serve(); });
    }
    ~FloodingPowerHal() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        sock::Close(listenFd);
    }
    FloodingPowerHal(const FloodingPowerHal&) = delete;
    FloodingPowerHal& operator=(const FloodingPowerHal&) = delete;
    bool Ok() const { return listenFd >= 0; }
    long Sent() const { return sent.load(); }

private:
    void Serve() {
        std::vector<int> clients;
        unsigned char buffer[wire::kMaxMessage];
        while (!stop.load()) {
            std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
            for (int fd : clients) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const int fd = sock::Accept(listenFd);
                if (fd >= 0) clients.push_back(fd);
            }
            for (std::size_t k = 1; k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                const long n = sock::Receive(fds[k].fd, buffer, sizeof buffer);
                wire::Header header;
                if (n <= 0 || wire::Parse(buffer, static_cast<std::size_t>(n), header) != wire::ParseResult::Ok ||
                    header.type != wire::MessageType::Request) {
                    continue;
                }
                Answer(fds[k].fd, header);
            }
        }
        for (int fd : clients) sock::Close(fd);
    }

    void Answer(int fd, const wire::Header& request) {
        const auto op = static_cast<wire::Op>(request.itemId);
        std::vector<std::uint32_t> words{0};
        if (op == wire::Op::GetVoltages) {
            Flood(fd);
            words = {0, 126, 305};
        }
        const auto payload = wire::PackWords(words);
        sock::Send(fd, wire::Build(wire::MessageType::Reply, 0, 0, request.sequence, payload.data(), payload.size()),
                   1000);
        if (op != wire::Op::GetVoltages) return;
        const std::vector<unsigned char> reading{0, 126, 1, 49};
        for (int n = 0; n < 4; ++n) {
            sock::Send(
                fd,
                wire::Build(wire::MessageType::Event, kVoltageGroup, kVoltageItem, 0, reading.data(), reading.size()),
                1000);
        }
    }

    void Flood(int fd) {
        if (floodMs == 0) return;
        const std::vector<unsigned char> payload(payloadSize, 1);
        const auto record =
            wire::Build(wire::MessageType::Event, kVoltageGroup, kVoltageItem, 0, payload.data(), payload.size());
        const std::int64_t end = bench::NowNs() + std::int64_t{floodMs} * 1000000;
        while (bench::NowNs() < end && sock::Send(fd, record, 100)) sent.fetch_add(1);
    }

    std::size_t payloadSize;
    int floodMs;
    int listenFd = -1;
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread thread;
};

struct PowerRun {
    long peakKiB = -1;
    long sent = 0;
    int status = -1;
};

// DiagnosticsCli -p against the flooding PowerHal, started through
// `bench_floor rss`: the peak RSS is the kernel's own high-water mark of the
// program's image, taken at its exit. A
// run without a flood ends within milliseconds, too soon for readings of
// /proc while it runs to catch its peak.
PowerRun RunPower(const std::string& floor, const std::string& cli, std::size_t payload, int floodMs,
                  std::string& error) {
    PowerRun run;
    bench::TempDir scratch;
    const std::string dir = scratch.Path() + "/run";
    if (!scratch.Ok() || mkdir(dir.c_str(), 0700) != 0) {
        error = "cannot make a runtime directory";
        return run;
    }
    FloodingPowerHal service(dir, payload, floodMs);
    if (!service.Ok()) {
        error = "cannot listen as PowerHal";
        return run;
    }
    Child::Options options;
    options.argv = {floor, "rss", cli, "-p"};
    options.environment = {"VIVU_RUNTIME_DIR=" + dir, "VIVU_LOG_FILE=" + scratch.Path() + "/log.txt"};
    auto launcher = Child::Spawn(options, error);
    if (!launcher) return run;
    if (!launcher->WaitForText("\n", 30000) ||
        std::sscanf(launcher->Output().c_str(), "%ld %d", &run.peakKiB, &run.status) != 2) {
        error = "no peak from bench_floor rss: " + launcher->Output();
    }
    int status = -1;
    if (!launcher->Wait(5000, &status) || status != 0) error = "bench_floor rss did not end cleanly";
    run.sent = service.Sent();
    return run;
}

std::string Row(const std::string& figure, const std::string& measured, const std::string& floor,
                const std::string& ratio, const std::string& goal, bool met) {
    return "| " + figure + " | " + measured + " | " + floor + " | " + ratio + " | " + goal + " | " +
           (met ? "yes" : "**NO**") + " |";
}

// The floor: the median of `runs` peaks of -p without a flood.
bool IdlePeak(const std::string& floor, const std::string& cli, int runs, long& peakKiB) {
    std::vector<double> peaks;
    for (int run = 0; run < runs; ++run) {
        std::string error;
        const PowerRun idle = RunPower(floor, cli, 0, 0, error);
        if (!error.empty() || idle.status != 0 || idle.peakKiB <= 0) {
            std::fprintf(stderr, "bench_limits: -p without a flood failed (%s, status %d)\n", error.c_str(),
                         idle.status);
            return false;
        }
        peaks.push_back(static_cast<double>(idle.peakKiB));
    }
    peakKiB = static_cast<long>(bench::Summarize(peaks).p50);
    return true;
}

// What a flood may add to the peak: the events the endpoint keeps while a
// request waits (its bound, VivuIpc::kMaxQueuedBytes) and a fifth more for
// keeping them. An absolute bound: a ratio to the peak without the flood
// would tighten whenever the program itself got smaller.
constexpr long kFloodAllowanceKiB = static_cast<long>(VivuIpc::kMaxQueuedBytes / 1024 * 6 / 5);
constexpr const char* kFloodGoal = "≤ the peak without it + 3.6 MiB (the 3 MiB backlog bound + 20 %)";

bool FloodFigures(const std::string& floor, const std::string& cli, bool smoke, std::vector<std::string>& rows) {
    std::string error;
    const int idleRuns = smoke ? 1 : 5;
    long idlePeakKiB = 0;
    if (!IdlePeak(floor, cli, idleRuns, idlePeakKiB)) return false;
    const int floodMs = smoke ? 300 : 2000;
    struct Kind {
        const char* what;
        std::size_t payload;
    };
    bool ok = true;
    for (const Kind& kind : {Kind{"voltage events (20 B)", 4}, Kind{"4 KiB events", wire::kMaxPayload}}) {
        const PowerRun flooded = RunPower(floor, cli, kind.payload, floodMs, error);
        if (!error.empty() || flooded.peakKiB <= 0) {
            std::fprintf(stderr, "bench_limits: flooded -p failed: %s\n", error.c_str());
            ok = false;
            continue;
        }
        const double ratio = static_cast<double>(flooded.peakKiB) / static_cast<double>(idlePeakKiB);
        char ratioText[32];
        std::snprintf(ratioText, sizeof ratioText, "%.2f×", ratio);
        const long addedKiB = flooded.peakKiB - idlePeakKiB;
        rows.push_back(Row("`-p` peak RSS while " + std::to_string(flooded.sent) + " " + kind.what +
                               " flood a waiting request (" + std::to_string(floodMs) + " ms; exit " +
                               std::to_string(flooded.status) + ")",
                           std::to_string(flooded.peakKiB) + " KiB",
                           std::to_string(idlePeakKiB) + " KiB, the same run without the flood (median of " +
                               std::to_string(idleRuns) + ")",
                           ratioText, kFloodGoal, addedKiB <= kFloodAllowanceKiB));
    }
    return ok;
}

// ---- service restarts ---------------------------------------------------------

constexpr int kAwayEvents = 10;  // published while the service is away, one every 10 ms
constexpr int kBackEvents = 40;  // published once -f has subscribed again, one every 10 ms
constexpr int kRestartMs = 100;

// Subscriptions of `endpoint` the simulator accepted, and the time of the
// last one (CLOCK_MONOTONIC ms).
struct Subscriptions {
    std::size_t count = 0;
    long long lastMs = 0;
};

Subscriptions SubscriptionsOf(const std::vector<sim::Record>& records, const std::string& endpoint) {
    Subscriptions found;
    for (const sim::Record& record : records) {
        if (record.endpoint != endpoint || record.op != "Subscribe" || record.reply != "0") continue;
        ++found.count;
        found.lastMs = record.ms;
    }
    return found;
}

long long NowMs() { return bench::NowNs() / 1000000; }

// Counts the reported events among `first`..`first + count - 1` in `text`.
int Reported(const std::string& text, int first, int count) {
    int seen = 0;
    for (int k = 0; k < count; ++k) {
        const std::string line =
            "Button(Power), fromHardware(YES), State(Up), ticks(" + std::to_string(first + k) + ")\n";
        if (text.find(line) != std::string::npos) ++seen;
    }
    return seen;
}

// Each cycle takes the user-input service away for 100 ms while events are
// published, waits until -f has subscribed again (the simulator's record
// says so), then publishes more: none of these may be missed. How long -f
// took to subscribe again after the service was back is reported with it;
// load lengthens that wait and nothing else, so it cannot turn into missed
// events.
bool RestartFigures(const std::string& cli, bool smoke, std::vector<std::string>& rows) {
    bench::TempDir scratch;
    const std::string dir = scratch.Path() + "/run";
    sim::DeviceSim device(dir);
    device.KeepRecords();  // the cycles wait for the subscriptions in the record
    std::string error;
    if (!scratch.Ok() || !device.Start(error)) {
        std::fprintf(stderr, "bench_limits: simulator: %s\n", error.c_str());
        return false;
    }
    Child::Options options;
    options.argv = {cli, "-f"};
    options.environment = {"VIVU_RUNTIME_DIR=" + dir, "VIVU_LOG_FILE=" + scratch.Path() + "/log.txt"};
    auto monitor = Child::Spawn(options, error);
    const std::string endpoint = monitor ? "DiagnosticsCli_" + std::to_string(monitor->Pid()) + "_monitor" : "";
    const auto subscribed = [&](std::size_t count) {
        return device.WaitForRecords(
            [&](const std::vector<sim::Record>& records) { return SubscriptionsOf(records, endpoint).count >= count; },
            std::chrono::milliseconds(5000));
    };
    if (!monitor || !monitor->WaitForText("enabling front panel diagnostic mode\n", 5000) || !subscribed(1)) {
        std::fprintf(stderr, "bench_limits: DiagnosticsCli -f did not start: %s\n", error.c_str());
        device.Stop();
        return false;
    }
    const int cycles = smoke ? 5 : 50;
    long missed = 0;
    long seenWhileAway = 0;
    std::vector<double> resubscribedMs;
    std::size_t consumed = 0;
    bool ok = true;
    for (int cycle = 0; cycle < cycles && ok; ++cycle) {
        const std::size_t before = SubscriptionsOf(device.Records(), endpoint).count;
        const long long backMs = NowMs() + kRestartMs;
        ok = device.Execute("restart UserInputHal " + std::to_string(kRestartMs), error);
        for (int k = 0; k < kAwayEvents && ok; ++k) {
            ok = device.Execute(
                "front Power up ticks " + std::to_string(cycle * 100 + k) + " after " + std::to_string(10 * k + 5),
                error);
        }
        if (ok && !subscribed(before + 1)) {
            error = "-f did not subscribe again";
            ok = false;
        }
        if (!ok) break;
        resubscribedMs.push_back(static_cast<double>(SubscriptionsOf(device.Records(), endpoint).lastMs - backMs));
        const int firstBack = cycle * 100 + kAwayEvents;
        for (int k = 0; k < kBackEvents && ok; ++k) {
            ok = device.Execute(
                "front Power up ticks " + std::to_string(firstBack + k) + " after " + std::to_string(10 * k), error);
        }
        const std::string marker = "ticks(" + std::to_string(cycle * 100 + 99) + ")\n";
        ok = ok && device.Execute("front Select up ticks " + std::to_string(cycle * 100 + 99) + " after 500", error) &&
             monitor->WaitForText(marker, 5000);
        const std::string text = monitor->Output().substr(consumed);
        consumed = monitor->Output().size();
        missed += kBackEvents - Reported(text, firstBack, kBackEvents);
        seenWhileAway += Reported(text, cycle * 100, kAwayEvents);
    }
    monitor->Signal(SIGINT);
    monitor->Wait(7000);
    device.Stop();
    if (!ok) {
        std::fprintf(stderr, "bench_limits: a restart cycle failed: %s\n", error.c_str());
        return false;
    }
    const bench::Summary delay = bench::Summarize(resubscribedMs);
    char measured[256];
    std::snprintf(measured, sizeof measured,
                  "%ld of %d (-f subscribed again %.0f ms after the service was back, median; %.0f ms at most; "
                  "%ld of the %d events published while it was away were seen)",
                  missed, cycles * kBackEvents, delay.p50, delay.max, seenWhileAway, cycles * kAwayEvents);
    rows.push_back(Row("events missed once `-f` has subscribed again (" + std::to_string(cycles) +
                           " × `restart UserInputHal 100`, 100 events/s)",
                       measured, "—", "—", "0", missed == 0));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cli;
    std::string floor;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cli" && i + 1 < argc) {
            cli = argv[++i];
        } else if (arg == "--floor" && i + 1 < argc) {
            floor = argv[++i];
        } else if (arg == "--smoke") {
            smoke = true;
        } else {
            std::fprintf(stderr, "usage: bench_limits --cli PATH --floor PATH [--smoke]\n");
            return 2;
        }
    }
    if (cli.empty() || floor.empty()) {
        std::fprintf(stderr, "usage: bench_limits --cli PATH --floor PATH [--smoke]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    bench::PlaceScratchInMemory();
    std::vector<std::string> rows;
    const bool flood = FloodFigures(floor, cli, smoke, rows);
    const bool restarts = RestartFigures(cli, smoke, rows);
    for (const std::string& row : rows) std::printf("%s\n", row.c_str());
    return flood && restarts ? 0 : 1;
}
