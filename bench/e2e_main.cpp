// bench_e2e: the whole-process figures of DiagnosticsCli, each with its
// floor measured in the same run and the load while it ran, written as JSON
// for bench/report.py. One file per figure:
//
//   e2e_events.cpp     event latency (publish -> line) and sustained events
//   e2e_interrupt.cpp  SIGINT -> the "disabling" line
//   e2e_holds.cpp      -b, -l, -d wall and CPU time, each round with a bare
//                      client making the same exchanges and waits (absolute
//                      and relative sleeps) against a bare server
//   e2e_startup.cpp    -a against a bare client making its one exchange:
//                      wall and CPU time, callgrind instructions, peak RSS
//   Steps.cpp          those runs taken apart step by step
//
// Usage: bench_e2e --cli PATH --floor PATH --floor-server PATH
//                  --floor-client PATH --devicesim PATH --out FILE [--smoke]
//                  [--only NAME[,NAME...]]  (startup,latency,throughput,interrupt,holds)
//                  [--target-cli PATH --target-floor-client PATH --qemu PATH
//                   --qemu-root DIR]  the target's DiagnosticsCli and bare
//                  client, for its start-up instructions under the emulator
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "E2e.h"

namespace e2e {

bool Settings::Wants(const std::string& name) const {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool Bench::Start() {
    if (!scratch.Ok()) return Fail("cannot create a scratch directory");
    runtimeDir = scratch.Path() + "/run";
    logPath = scratch.Path() + "/log.txt";
    errPath = scratch.Path() + "/stderr.txt";
    device = std::make_unique<sim::DeviceSim>(runtimeDir);
    device->KeepRecords();  // StartMonitor waits for the subscription in the record
    std::string error;
    if (!device->Start(error)) return Fail("simulator: " + error);
    return true;
}

void Bench::Stop() {
    if (device) device->Stop();
}

std::unique_ptr<bench::Child> Bench::Spawn(std::vector<std::string> argv, const SpawnOptions& options) {
    bench::Child::Options child;
    child.argv = std::move(argv);
    child.environment = {"VIVU_RUNTIME_DIR=" + (options.dir.empty() ? runtimeDir : options.dir)};
    child.environment.push_back(options.logFile ? "VIVU_LOG_FILE=" + logPath : "VIVU_LOG_FILE=");
    child.captureStdout = options.capture;
    child.stderrPath = errPath;
    std::string error;
    auto spawned = bench::Child::Spawn(child, error);
    if (!spawned) Fail(error);
    return spawned;
}

std::unique_ptr<bench::Child> Bench::StartMonitor() {
    auto cli = Spawn({settings.cli, "-f"});
    if (!cli) return nullptr;
    if (!cli->WaitForText(kEnabled, 5000)) {
        Fail("DiagnosticsCli -f did not enable diagnostics; output: " + cli->Output());
        return nullptr;
    }
    const std::string endpoint = "DiagnosticsCli_" + std::to_string(cli->Pid()) + "_monitor";
    const bool subscribed = device->WaitForRecords(
        [&](const std::vector<sim::Record>& records) {
            return std::any_of(records.begin(), records.end(), [&](const sim::Record& r) {
                return r.endpoint == endpoint && r.op == "Subscribe" && r.reply == "0";
            });
        },
        std::chrono::milliseconds(5000));
    if (!subscribed) {
        Fail("DiagnosticsCli -f did not subscribe");
        return nullptr;
    }
    return cli;
}

bool Bench::Command(const std::string& line) {
    std::string error;
    if (device->Execute(line, error)) return true;
    return Fail("simulator command '" + line + "': " + error);
}

bool Bench::Fail(const std::string& what) {
    results.Failure(what);
    return false;
}

void Bench::NoteTake(const std::string& group, const bench::Take& take) {
    results.Set(group, "load_pct", take.loadPercent);
    results.Set(group, "takes", take.takes);
}

namespace {

bool ParseArguments(int argc, char** argv, Settings& settings) {
    const std::pair<const char*, std::string*> paths[] = {
        {"--cli", &settings.cli},
        {"--floor", &settings.floor},
        {"--floor-server", &settings.floorServer},
        {"--floor-client", &settings.floorClient},
        {"--devicesim", &settings.devicesim},
        {"--out", &settings.out},
    };
    const std::pair<const char*, std::string*> targetPaths[] = {
        {"--target-cli", &settings.target.cli},
        {"--target-floor-client", &settings.target.floorClient},
        {"--qemu", &settings.target.qemu},
        {"--qemu-root", &settings.target.qemuRoot},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        const auto path =
            std::find_if(std::begin(paths), std::end(paths), [&](const auto& p) { return arg == p.first; });
        const auto targetPath =
            std::find_if(std::begin(targetPaths), std::end(targetPaths), [&](const auto& p) { return arg == p.first; });
        if (path != std::end(paths) && hasValue) {
            *path->second = argv[++i];
        } else if (targetPath != std::end(targetPaths) && hasValue) {
            *targetPath->second = argv[++i];
        } else if (arg == "--smoke") {
            settings.smoke = true;
        } else if (arg == "--only" && hasValue) {
            std::istringstream names(argv[++i]);
            for (std::string name; std::getline(names, name, ',');) settings.only.push_back(name);
        } else {
            return false;
        }
    }
    const auto given = [](const auto& p) { return !p.second->empty(); };
    const long targetGiven = std::count_if(std::begin(targetPaths), std::end(targetPaths), given);
    return std::all_of(std::begin(paths), std::end(paths), given) &&
           (targetGiven == 0 || targetGiven == static_cast<long>(std::size(targetPaths)));
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
    e2e::Settings settings;
    if (!e2e::ParseArguments(argc, argv, settings)) {
        std::cerr << "usage: bench_e2e --cli PATH --floor PATH --floor-server PATH --floor-client PATH\n"
                     "                 --devicesim PATH --out FILE [--smoke] [--only NAMES]\n"
                     "                 [--target-cli PATH --target-floor-client PATH --qemu PATH --qemu-root DIR]"
                  << std::endl;
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    if (settings.smoke) bench::SetMaxTakes(1);
    bench::PlaceScratchInMemory();
    bench::Results results;
    results.Text("kernel", bench::Kernel());
    results.Text("cpu", bench::CpuModel());
    results.Text("cpus", std::to_string(bench::OnlineCpus()));
    results.Text("load_before", bench::LoadAverage());
    results.Text("mode", settings.smoke ? "smoke" : "full");

    e2e::Bench bench(settings, results);
    if (bench.Start()) {
        const std::pair<const char*, void (*)(e2e::Bench&)> figures[] = {
            {"startup", e2e::Startup},     {"latency", e2e::EventLatency}, {"throughput", e2e::Throughput},
            {"interrupt", e2e::Interrupt}, {"holds", e2e::Holds},
        };
        for (const auto& figure : figures) {
            if (!settings.Wants(figure.first)) continue;
            std::cerr << "bench_e2e: " << figure.first << "..." << std::endl;
            figure.second(bench);
        }
        bench.Stop();
    }
    results.Text("load_after", bench::LoadAverage());
    const bool written = results.Write(settings.out);
    return written && !results.Failed() ? 0 : 1;
}
