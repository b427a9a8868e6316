// bench_ipc: one request (SetDisplayMode to UserInputHal) and its reply,
// each side its own process, written as JSON for bench/report.py.
//
//   client figure   VivuIpc::Request against bench_floor_server (a bare
//                   server), on one CPU and across two CPUs;
//                   floor: a bare client (blocking send + recv of records
//                   written by hand, no project code) against the same server
//   simulator row   the bare client against devicesim, on one CPU; its floor
//                   is the bare client against the bare server: what the
//                   simulator adds per request
//   breakdown       VivuIpc against devicesim, on one CPU
//   waits           how late a hold's wait ends (waits.h), in this process
//                   after the request figures
//
// This program (the client) runs on the last CPU; a server is moved to the
// same CPU or to CPU 0 before each of its rounds. Every case runs in each
// round, in an order shuffled per round; per round the median and p99 of
// its requests are taken, and a figure is the median of those over the
// rounds. The whole set is taken again when others used more than 10 % of
// the machine during it.
//
// Usage: bench_ipc --floor-server PATH --devicesim PATH --out FILE [--smoke]
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BareClient.h"
#include "BenchSupport.h"
#include "FloorWire.h"
#include "Load.h"
#include "Results.h"
#include "VivuIpc.h"
#include "waits.h"

namespace {

constexpr const char* kService = "UserInputHal";
constexpr std::uint32_t kMode = 0;  // SetDisplayMode's argument: normal
constexpr int kBoundSeconds = 5;

struct Settings {
    std::string floorServer;
    std::string devicesim;
    std::string out;
    bool smoke = false;
};

// A request/reply loop that times each exchange, in microseconds.
class Client {
public:
    virtual ~Client() = default;
    virtual bool Exchange() = 0;
};

// The floor's client: blocking send + recv of hand-written records.
class BareClient : public Client {
public:
    explicit BareClient(const std::string& path) : connection(path, kBoundSeconds) {}
    bool Ok() const { return connection.Ok(); }
    bool Exchange() override { return connection.Exchange(floorwire::kOpSetDisplayMode, &kMode, 1); }

private:
    bench::BareClient connection;
};

// The figure's client: the program's own endpoint.
class LibraryClient : public Client {
public:
    LibraryClient(const std::string& dir, const std::string& name) : ipc(name) {
        setenv("VIVU_RUNTIME_DIR", dir.c_str(), 1);  // read once, by Init
        ok = ipc.Init() == 0 && Exchange();          // connects
    }
    bool Ok() const { return ok; }
    bool Exchange() override { return ipc.Request(kService, wire::Op::SetDisplayMode, args).Accepted(); }

private:
    VivuIpc ipc;
    std::vector<std::uint32_t> args{kMode};
    bool ok = false;
};

struct Case {
    const char* group;
    Client* client;
    pid_t server;
    bool sameCpu;
    std::vector<double> p50;  // one per round
    std::vector<double> p99;
};

bool RunRound(Case& c, int requests, int clientCpu, int otherCpu) {
    if (!bench::PinToCpu(c.server, c.sameCpu ? clientCpu : otherCpu)) return false;
    for (int i = 0; i < requests / 10; ++i) {  // warm: caches, the scheduler's placement
        if (!c.client->Exchange()) return false;
    }
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(requests));
    for (int i = 0; i < requests; ++i) {
        const std::int64_t start = bench::NowNs();
        if (!c.client->Exchange()) return false;
        samples.push_back(static_cast<double>(bench::NowNs() - start) / 1000.0);
    }
    const bench::Summary summary = bench::Summarize(samples);
    c.p50.push_back(summary.p50);
    c.p99.push_back(summary.p99);
    return true;
}

bool TakeAll(std::vector<Case>& cases, int rounds, int requests, int clientCpu, int otherCpu, bench::Results& results) {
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
            if (!RunRound(cases[i], requests, clientCpu, otherCpu)) {
                results.Failure(std::string(cases[i].group) + ": a request failed");
                return false;
            }
        }
    }
    return true;
}

std::unique_ptr<bench::Child> StartServer(const std::vector<std::string>& argv, const std::string& dir,
                                          const std::string& ready, bench::Results& results) {
    if (mkdir(dir.c_str(), 0700) != 0) {
        results.Failure("cannot create " + dir);
        return nullptr;
    }
    bench::Child::Options options;
    options.argv = argv;
    options.environment = {"VIVU_RUNTIME_DIR=" + dir, "VIVU_LOG_FILE="};
    std::string error;
    auto server = bench::Child::Spawn(options, error);
    if (!server || !server->WaitForText(ready, 10000)) {
        results.Failure(argv[0] + " did not start " + error);
        return nullptr;
    }
    return server;
}

int Measure(const Settings& settings, bench::Results& results) {
    bench::TempDir scratch;
    const std::string floorDir = scratch.Path() + "/floor";
    const std::string simDir = scratch.Path() + "/sim";
    auto floorServer = StartServer({settings.floorServer, floorDir, kService}, floorDir, "ready\n", results);
    auto simulator = StartServer({settings.devicesim, "--runtime-dir", simDir, "--no-stdin"}, simDir,
                                 "devicesim: ready in", results);
    if (!scratch.Ok() || !floorServer || !simulator) return 1;

    const int cpus = bench::OnlineCpus();
    const int clientCpu = cpus - 1;
    if (!bench::PinToCpu(0, clientCpu)) {
        results.Failure("cannot pin this process to CPU " + std::to_string(clientCpu));
        return 1;
    }
    BareClient bareFloor(floorDir + "/" + kService);
    BareClient bareSim(simDir + "/" + kService);
    LibraryClient libraryFloor(floorDir, "bench_client");
    LibraryClient librarySim(simDir, "bench_client");
    if (!bareFloor.Ok() || !bareSim.Ok() || !libraryFloor.Ok() || !librarySim.Ok()) {
        results.Failure("a client could not reach its server");
        return 1;
    }
    std::vector<Case> cases = {
        {"request_floor_same", &bareFloor, floorServer->Pid(), true, {}, {}},
        {"request_client_same", &libraryFloor, floorServer->Pid(), true, {}, {}},
        {"request_sim_raw_same", &bareSim, simulator->Pid(), true, {}, {}},
        {"request_sim_client_same", &librarySim, simulator->Pid(), true, {}, {}},
    };
    if (cpus > 1) {
        cases.push_back({"request_floor_cross", &bareFloor, floorServer->Pid(), false, {}, {}});
        cases.push_back({"request_client_cross", &libraryFloor, floorServer->Pid(), false, {}, {}});
    }
    const int rounds = settings.smoke ? 2 : 15;
    const int requests = settings.smoke ? 500 : 2000;
    const bench::Take take =
        bench::TakeQuietly([&] { return TakeAll(cases, rounds, requests, clientCpu, 0, results); });
    if (!take.ok) return 1;
    for (const Case& c : cases) {
        const std::string group = c.group;
        const bench::Summary medians = bench::Summarize(c.p50);
        results.Set(group, "p50", medians.p50);
        // How far the rounds' medians spread: a ratio to the floor within it
        // is no difference.
        results.Set(group, "p50_p25", medians.p25);
        results.Set(group, "p50_p75", medians.p75);
        results.Set(group, "p99", bench::Summarize(c.p99).p50);
        results.Set(group, "rounds", static_cast<double>(c.p50.size()));
        results.Set(group, "requests", requests);
        results.Set(group, "load_pct", take.loadPercent);
        results.Set(group, "takes", take.takes);
    }
    return 0;
}

bool ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--floor-server" && hasValue) {
            settings.floorServer = argv[++i];
        } else if (arg == "--devicesim" && hasValue) {
            settings.devicesim = argv[++i];
        } else if (arg == "--out" && hasValue) {
            settings.out = argv[++i];
        } else if (arg == "--smoke") {
            settings.smoke = true;
        } else {
            return false;
        }
    }
    return !settings.floorServer.empty() && !settings.devicesim.empty() && !settings.out.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        std::cerr << "usage: bench_ipc --floor-server PATH --devicesim PATH --out FILE [--smoke]" << std::endl;
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (settings.smoke) bench::SetMaxTakes(1);
    bench::PlaceScratchInMemory();
    bench::Results results;
    results.Text("mode", settings.smoke ? "smoke" : "full");
    int status = Measure(settings, results);
    if (status == 0) status = waits::Measure(results, settings.smoke);
    const bool written = results.Write(settings.out);
    return status == 0 && written && !results.Failed() ? 0 : 1;
}
