// What the whole-process figures of bench_e2e share: the settings, the
// simulated device hosted on a thread of the driver, and the figures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DeviceSim.h"
#include "Load.h"
#include "Results.h"

namespace e2e {

constexpr const char* kEnabled = "enabling front panel diagnostic mode\n";
constexpr const char* kDisabled = "disabling front panel diagnostic mode\n";

// The target's programs and the emulator that runs them (all empty: none).
struct TargetSettings {
    std::string cli;
    std::string floorClient;
    std::string qemu;
    std::string qemuRoot;  // the target's root (qemu -L)
};

struct Settings {
    std::string cli;
    std::string floor;
    std::string floorServer;
    std::string floorClient;
    std::string devicesim;
    std::string out;
    bool smoke = false;
    std::vector<std::string> only;
    TargetSettings target;

    bool Wants(const std::string& name) const;
};

void SleepMs(int ms);

// The simulator on a thread of this driver plus what every DiagnosticsCli
// run needs: a scratch directory, the log and standard-error files.
class Bench {
public:
    Bench(const Settings& settings, bench::Results& results) : settings(settings), results(results) {}

    bool Start();
    void Stop();

    struct SpawnOptions {
        bool capture = true;
        std::string dir;      // runtime directory (default: the simulator's)
        bool logFile = true;  // VIVU_LOG_FILE set (timed runs go without)
    };
    std::unique_ptr<bench::Child> Spawn(std::vector<std::string> argv, const SpawnOptions& options);
    std::unique_ptr<bench::Child> Spawn(std::vector<std::string> argv) { return Spawn(std::move(argv), {}); }

    // DiagnosticsCli -f, subscribed and waiting for events.
    std::unique_ptr<bench::Child> StartMonitor();
    bool Command(const std::string& line);
    bool Fail(const std::string& what);
    // Records the load and the number of takes of a figure under `group`.
    void NoteTake(const std::string& group, const bench::Take& take);

    const Settings& settings;
    bench::Results& results;
    bench::TempDir scratch;
    std::string runtimeDir;
    std::string logPath;
    std::string errPath;
    std::unique_ptr<sim::DeviceSim> device;
};

// The figures, each in its own file.
void EventLatency(Bench& bench);
void Throughput(Bench& bench);
void Interrupt(Bench& bench);
void Holds(Bench& bench);
void Startup(Bench& bench);

}  // namespace e2e
