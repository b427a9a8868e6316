/*
 * Times whole client runs against a stamping floor server and splits each run into steps.
 * StampingServer::Start must come first: it makes the directory and spawns the server. Each
 * Collect signals the server for the stamps since the previous Collect, and Stop ends it. Time
 * discards old stamps, runs the client, collects this run's stamps and gives them to Split.
 * ReportSteps then turns many runs into medians under one group.
 */
#include "Steps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace e2e {

namespace {

// These service names are passed to the server after its stamps directory.
constexpr const char* kServices[] = {"UserInputHal", "AccelHal"};

double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// User plus system time: seconds are multiplied up to milliseconds and microseconds are divided
// down to them.
double CpuMs(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The steps of one run from the server's stamps; false when the requests
// are not the test's.
bool Split(const std::vector<std::pair<char, std::int64_t>>& stamps, const std::vector<int>& waitsMs,
           std::int64_t spawnedNs, std::int64_t reapedNs, Steps& steps) {
    std::vector<std::int64_t> in;
    std::vector<std::int64_t> out;
    std::int64_t closedNs = 0;
    // Split uses only the q (request in), r (reply out) and c (connection closed) stamps; a later
    // c replaces an earlier one.
    for (const auto& stamp : stamps) {
        if (stamp.first == 'q') in.push_back(stamp.second);
        if (stamp.first == 'r') out.push_back(stamp.second);
        if (stamp.first == 'c') closedNs = stamp.second;
    }
    // Each request needs one reply, and each gap between exchanges needs one wait; otherwise the
    // stamps belong to other requests.
    if (in.empty() || in.size() != out.size() || in.size() != waitsMs.size() + 1) return false;
    // The reset keeps lateEachMs from growing across runs.
    steps = Steps{};
    steps.startMs = Ms(in.front() - spawnedNs);
    // Example: waits {0, 20}, requests at 5, 12 and 40 ms and replies at 8, 15 and 43. This gives
    // start 5, server 9, between 4 and late 5 (40 less 15 less 20).
    for (std::size_t i = 0; i < in.size(); ++i) {
        steps.serverMs += Ms(out[i] - in[i]);
        if (i + 1 == in.size()) break;
        const double gapMs = Ms(in[i + 1] - out[i]);
        if (waitsMs[i] == 0) {
            steps.betweenMs += gapMs;
        } else {
            steps.lateEachMs.push_back(gapMs - waitsMs[i]);
            steps.lateMs += gapMs - waitsMs[i];
        }
    }
    steps.endMs = Ms(reapedNs - out.back());
    // Without a c stamp, closed falls back to end.
    steps.closedMs = closedNs != 0 ? Ms(closedNs - out.back()) : steps.endMs;
    return true;
}

// Reads `path` through, so that its pages are in the page cache when the
// program starts. Between two runs of a test (up to a minute apart) this
// machine's proactive reclaim pages out file pages nobody touched; the
// tool's own file (libstdc++'s parts linked in) is then read from the disk
// again, while the floors' small files and the C library that every process
// uses stay cached. Read for the tool and the floors alike, so a start-up is
// measured warm, as the -a figure's back-to-back runs are; the major-fault
// column shows what is still read from the disk.
bool WarmPageCache(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[65536];
    ssize_t n = 0;
    // Reads to end of file, and retries reads interrupted by a signal.
    do {
        n = read(fd, chunk, sizeof chunk);
    } while (n > 0 || (n < 0 && errno == EINTR));
    (void)close(fd);  // read only
    // Returns true only at end of file, not after a read error.
    return n == 0;
}

double Median(std::vector<double> values) { return bench::Summarize(std::move(values)).p50; }

}  // namespace

bool StampingServer::Start(Bench& owner, const std::string& dir) {
    bench = &owner;
    directory = dir;
    // mkdir fails on an existing directory, so each server needs a fresh one.
    if (mkdir(dir.c_str(), 0700) != 0) return owner.Fail("cannot create " + dir);
    std::vector<std::string> argv = {owner.settings.floorServer, "--stamps", dir};
    argv.insert(argv.end(), std::begin(kServices), std::end(kServices));
    Bench::SpawnOptions options;
    options.dir = dir;
    options.logFile = false;
    server = owner.Spawn(argv, options);
    if (!server) return false;
    // If ready never comes, the failure carries everything the server printed.
    if (!server->WaitForText("ready\n", 10000))
        return owner.Fail("bench_floor_server did not start: " + server->Output());
    return true;
}

bool StampingServer::Collect(std::vector<std::pair<char, std::int64_t>>& stamps) {
    stamps.clear();
    // Only output after this point is parsed, so earlier stamp lines are never read again.
    const std::size_t from = server->Output().size();
    if (!server->Signal(SIGUSR1) || !server->WaitForText(" end\n", 5000)) {
        return bench->Fail("bench_floor_server gave no stamps");
    }
    const std::string text = server->Output().substr(from);
    std::istringstream words(text.substr(0, text.find('\n')));
    std::string word;
    if (!(words >> word) || word != "stamps") return bench->Fail("bench_floor_server: unexpected output " + text);
    while (words >> word && word != "end") {
        // Each stamp must be a letter, a colon and digits, which strtoll reads as nanoseconds.
        if (word.size() < 3 || word[1] != ':') return bench->Fail("bench_floor_server: bad stamp " + word);
        stamps.emplace_back(word[0], std::strtoll(word.c_str() + 2, nullptr, 10));
    }
    return true;
}

bool StampingServer::Stop() {
    if (!server) return false;
    int status = -1;
    server->Signal(SIGTERM);
    // Clean means the server ended within the bound with status 0; the child is released either
    // way.
    const bool ended = server->Wait(5000, &status) && status == 0;
    server.reset();
    return ended;
}

bool Time(Bench& bench, StampingServer& server, const std::vector<std::string>& argv, const std::vector<int>& waitsMs,
          int boundMs, TimedRun& run) {
    std::vector<std::pair<char, std::int64_t>> stamps;
    if (!server.Collect(stamps)) return false;  // forgets whatever came before
    Bench::SpawnOptions options;
    options.capture = false;
    options.dir = server.Dir();
    options.logFile = false;
    if (!WarmPageCache(argv[0])) return bench.Fail("cannot read " + argv[0]);
    // The stamp is taken before the spawn, so start and wall time include the spawn.
    const std::int64_t spawned = bench::NowNs();
    auto child = bench.Spawn(argv, options);
    if (!child) return false;
    int status = -1;
    rusage usage{};
    const bool ended = child->Wait(boundMs, &status, &usage);
    const std::int64_t reaped = bench::NowNs();
    if (!ended || status != 0) {
        return bench.Fail(argv[0] + " " + argv[1] + " failed (status " + std::to_string(status) + ")");
    }
    // This collection holds only this run's stamps.
    if (!server.Collect(stamps)) return false;
    run.wallMs = Ms(reaped - spawned);
    run.cpuMs = CpuMs(usage);
    run.majorFaults = usage.ru_majflt;
    if (!Split(stamps, waitsMs, spawned, reaped, run.steps)) {
        return bench.Fail(argv[0] + " " + argv[1] + ": the server saw other requests than the test's");
    }
    return true;
}

void ReportSteps(Bench& bench, const std::string& group, const std::vector<TimedRun>& runs) {
    std::vector<double> start, server, between, late, lateEach, end, closed, cpu;
    double majorFaults = 0;
    for (const TimedRun& run : runs) {
        majorFaults += static_cast<double>(run.majorFaults);
        start.push_back(run.steps.startMs);
        server.push_back(run.steps.serverMs);
        between.push_back(run.steps.betweenMs);
        late.push_back(run.steps.lateMs);
        lateEach.insert(lateEach.end(), run.steps.lateEachMs.begin(), run.steps.lateEachMs.end());
        end.push_back(run.steps.endMs);
        closed.push_back(run.steps.closedMs);
        cpu.push_back(run.cpuMs);
    }
    // Each entry pairs a result key with the samples whose median it gets; empty sample lists are
    // skipped.
    const std::pair<const char*, std::vector<double>*> medians[] = {
        {"start_ms", &start}, {"server_ms", &server}, {"between_ms", &between}, {"late_ms", &late},
        {"end_ms", &end},     {"closed_ms", &closed}, {"cpu_ms", &cpu},
    };
    for (const auto& median : medians) {
        if (!median.second->empty()) bench.results.Set(group, median.first, Median(*median.second));
    }
    if (!lateEach.empty()) bench.results.Set(group, "late_each_ms", Median(lateEach));
    // Major faults are averaged per run instead of taking a median.
    if (!runs.empty()) bench.results.Set(group, "major_faults", majorFaults / static_cast<double>(runs.size()));
    // Counts the first run's nonzero waits, since only those add to lateEachMs; it is 0 when there
    // are no runs.
    bench.results.Set(group, "waits", static_cast<double>(runs.empty() ? 0 : runs.front().steps.lateEachMs.size()));
}

}  // namespace e2e
