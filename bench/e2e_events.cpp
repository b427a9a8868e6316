// Event figures: publish -> report line, and events sustained by -f.
//
// Every sender runs on a thread of this driver, so the moment an event is
// published can be stamped without adding anything to it: this program's
// send() (below) takes the CLOCK_MONOTONIC time just before the system call
// for every event record, whoever sends it.
//
//   latency      publish -> DiagnosticsCli -f's report line read here, the
//                events published by a minimal UserInputHal of this driver;
//                floor: bench_floor reader, subscribed to another such
//                service the same way, writing the same line; breakdown: -f
//                against the simulated device (the simulator's cost added)
//   throughput   a burst of events (blocks of identical ticks) into -f,
//                checked for loss and order; floor and breakdown likewise
#include <dlfcn.h>

#include <sstream>

#include "EventRoutes.h"

namespace {
std::atomic<std::int64_t> firstEventNs{0};
std::atomic<std::int64_t> lastEventNs{0};
std::atomic<long> eventsSent{0};
}  // namespace

// The stamp is stored before the system call: the receiver may run, and the
// driver read its line, before send() returns here.
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    using SendFunction = ssize_t (*)(int, const void*, size_t, int);
    static const auto real = reinterpret_cast<SendFunction>(dlsym(RTLD_NEXT, "send"));
    if (length >= wire::kHeaderSize &&
        static_cast<const unsigned char*>(buffer)[3] == static_cast<unsigned char>(wire::MessageType::Event)) {
        const std::int64_t stamp = bench::NowNs();
        std::int64_t none = 0;
        firstEventNs.compare_exchange_strong(none, stamp);
        lastEventNs.store(stamp);
        eventsSent.fetch_add(1);
    }
    return real(fd, buffer, length, flags);
}

namespace e2e {

namespace {

void ResetStamps() {
    firstEventNs.store(0);
    lastEventNs.store(0);
    eventsSent.store(0);
}

// One take of the latency figure: `events` events through each route in
// turn; microseconds from publish to line.
bool TakeLatency(Bench& bench, int events, std::vector<double> (&samples)[3]) {
    for (auto& route : samples) route.clear();
    Routes routes(bench, 0);
    for (Route* route : routes.all) {
        if (!route->Start()) return false;
    }
    for (int i = 0; i < events; ++i) {
        const unsigned ticks = static_cast<unsigned>(i) & 0xFFFF;
        const std::string expected = "ticks(" + std::to_string(ticks) + ")\n";
        for (int k = 0; k < 3; ++k) {
            SleepMs(1);  // every process is parked in its wait
            ResetStamps();
            std::int64_t seen = 0;
            if (!routes.all[k]->Publish(ticks, 1, 1) || !routes.all[k]->Reader().WaitForText(expected, 2000, &seen) ||
                eventsSent.load() != 1) {
                return bench.Fail(std::string("event ") + std::to_string(i) + " not reported (" + Routes::kNames[k] +
                                  ")");
            }
            samples[k].push_back(static_cast<double>(seen - lastEventNs.load()) / 1000.0);
        }
    }
    bool stopped = true;
    for (Route* route : routes.all) {
        double cpu = 0;
        stopped = route->Stop(cpu) && stopped;
    }
    return stopped;
}

}  // namespace

void EventLatency(Bench& bench) {
    const int events = bench.settings.smoke ? 50 : 2000;
    std::vector<double> samples[3];
    const bench::Take take = bench::TakeQuietly([&] { return TakeLatency(bench, events, samples); });
    if (!take.ok) return;
    bench.results.Summary("event_latency_us", samples[0]);
    bench.results.Summary("event_latency_floor_us", samples[1]);
    bench.results.Summary("event_latency_sim_us", samples[2]);
    bench.NoteTake("event_latency_us", take);
}

namespace {

// Collects a child's standard output on a thread until `lines` lines came
// or the deadline passed; remembers when the last bytes arrived.
class Collector {
public:
    Collector(int fd, long lines, int timeoutMs) : fd(fd), wanted(lines), timeoutMs(timeoutMs) {
        text.reserve(static_cast<std::size_t>(lines) * 64);
        thread = std::thread([this] { Run(); });
    }
    ~Collector() { Join(); }
    void Join() {
        if (thread.joinable()) thread.join();
    }
    const std::string& Text() const { return text; }
    std::int64_t LastNs() const { return lastNs; }

private:
    void Run() {
        const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1000000;
        std::vector<char> buffer(1 << 16);
        while (lines < wanted) {
            const std::int64_t left = (deadline - NowNs()) / 1000000;
            if (left <= 0) return;
            pollfd ready{fd, POLLIN, 0};
            const int rc = poll(&ready, 1, static_cast<int>(left));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return;
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            lastNs = NowNs();
            text.append(buffer.data(), static_cast<std::size_t>(n));
            lines += std::count(buffer.begin(), buffer.begin() + n, '\n');
        }
    }

    int fd;
    long wanted;
    int timeoutMs;
    std::string text;
    std::int64_t lastNs = 0;
    long lines = 0;
    std::thread thread;
};

struct BurstCheck {
    long received = 0;
    long lost = 0;
    long outOfOrder = 0;
};

// Lines "Button(...), ..., ticks(K)"; the K of line j must be j / block
// (blocks of identical events, in order).
BurstCheck CheckBurst(const std::string& text, long total, long block) {
    BurstCheck check;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.rfind("ticks(");
        if (line.compare(0, 7, "Button(") != 0 || at == std::string::npos) continue;
        const long ticks = std::strtol(line.c_str() + at + 6, nullptr, 10);
        if (ticks != check.received / block) ++check.outOfOrder;
        ++check.received;
    }
    check.lost = std::max(0L, total - check.received);
    return check;
}

struct Burst {
    long total;
    long block;
    int rounds;
};

// The sustained rates, CPU time per event and worst loss of each route.
struct BurstFigures {
    std::vector<double> rates[3];
    std::vector<double> cpu[3];
    BurstCheck worst[3];
};

// One burst through `route`; false when the burst was not delivered whole.
bool RunBurst(Bench& bench, Route& route, const Burst& burst, const char* name, int k, BurstFigures& figures) {
    if (!route.Start()) return false;
    ResetStamps();
    Collector collector(route.Reader().StdoutFd(), burst.total, 60000);
    if (!route.Publish(0, burst.total, burst.block)) bench.Fail(std::string("burst not published (") + name + ")");
    collector.Join();
    const BurstCheck check = CheckBurst(collector.Text(), burst.total, burst.block);
    const double seconds = static_cast<double>(collector.LastNs() - firstEventNs.load()) / 1e9;
    if (check.received > 0 && seconds > 0) figures.rates[k].push_back(static_cast<double>(check.received) / seconds);
    figures.worst[k].lost = std::max(figures.worst[k].lost, check.lost);
    figures.worst[k].outOfOrder = std::max(figures.worst[k].outOfOrder, check.outOfOrder);
    double cpuSeconds = 0;
    const bool stopped = route.Stop(cpuSeconds);
    if (stopped) figures.cpu[k].push_back(cpuSeconds * 1e6 / static_cast<double>(burst.total));
    if (check.lost != 0 || check.outOfOrder != 0) {
        return bench.Fail(std::string("burst (") + name + "): " + std::to_string(check.lost) + " lost, " +
                          std::to_string(check.outOfOrder) + " out of order");
    }
    return stopped;
}

bool TakeThroughput(Bench& bench, const Burst& burst, BurstFigures& figures) {
    figures = BurstFigures{};
    for (int round = 0; round < burst.rounds; ++round) {
        Routes routes(bench, 1 + round);
        for (int k = 0; k < 3; ++k) {
            if (!RunBurst(bench, *routes.all[k], burst, Routes::kNames[k], k, figures)) return false;
        }
    }
    return true;
}

}  // namespace

void Throughput(Bench& bench) {
    const Burst burst{bench.settings.smoke ? 5000 : 100000, 100, bench.settings.smoke ? 1 : 5};
    const char* groups[3] = {"throughput_eps", "throughput_floor_eps", "throughput_sim_eps"};
    BurstFigures figures;
    const bench::Take take = bench::TakeQuietly([&] { return TakeThroughput(bench, burst, figures); });
    for (int k = 0; k < 3; ++k) {
        bench.results.Summary(groups[k], figures.rates[k]);
        bench.results.Set(groups[k], "burst", static_cast<double>(burst.total));
        bench.results.Set(groups[k], "lost_max", static_cast<double>(figures.worst[k].lost));
        bench.results.Set(groups[k], "out_of_order_max", static_cast<double>(figures.worst[k].outOfOrder));
        if (!figures.cpu[k].empty()) {
            bench.results.Set(groups[k], "cpu_us_per_event", bench::Summarize(figures.cpu[k]).p50);
        }
    }
    bench.NoteTake("throughput_eps", take);
}

}  // namespace e2e
