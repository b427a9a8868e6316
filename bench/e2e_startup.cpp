// Start-up figures: DiagnosticsCli -h against bench_hello, an iostream hello
// world built in the same tree with the same flags.
//
//   wall time      spawn -> reaped, the two alternated
//   instructions   callgrind's count of everything the process runs, the
//                  dynamic loader included (load-independent)
//   peak RSS       through `bench_floor rss`, a launcher that uses the C
//                  library alone (a forked child's peak includes its
//                  pre-exec image)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "E2e.h"

namespace e2e {

namespace {

// The program `name` as found in PATH; empty when it is not there.
std::string FindInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

// Runs `argv` to the end (standard output to /dev/null); its wall time in
// ms, < 0 when it failed.
double WallMs(Bench& bench, const std::vector<std::string>& argv) {
    Bench::SpawnOptions options;
    options.capture = false;
    options.logFile = false;
    const std::int64_t start = bench::NowNs();
    auto child = bench.Spawn(argv, options);
    if (!child) return -1;
    int status = -1;
    if (!child->Wait(5000, &status) || status != 0) {
        bench.Fail(argv[0] + " exited with " + std::to_string(status));
        return -1;
    }
    return static_cast<double>(bench::NowNs() - start) / 1e6;
}

void WallTime(Bench& bench) {
    const int runs = bench.settings.smoke ? 10 : 200;
    std::vector<double> cliMs;
    std::vector<double> helloMs;
    const bench::Take take = bench::TakeQuietly([&] {
        cliMs.clear();
        helloMs.clear();
        for (int i = 0; i < runs; ++i) {
            const double cli = WallMs(bench, {bench.settings.cli, "-h"});
            const double hello = WallMs(bench, {bench.settings.hello});
            if (cli < 0 || hello < 0) return false;
            cliMs.push_back(cli);
            helloMs.push_back(hello);
        }
        return true;
    });
    if (!take.ok) return;
    bench.results.Summary("startup_ms", cliMs);
    bench.results.Summary("startup_floor_ms", helloMs);
    bench.NoteTake("startup_ms", take);
}

// Instructions callgrind counted for one run of `argv`; < 0 when not run.
double Instructions(Bench& bench, const std::string& valgrind, const std::vector<std::string>& argv) {
    const std::string report = bench.scratch.Path() + "/callgrind.txt";
    std::remove(report.c_str());
    std::vector<std::string> command = {valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null"};
    command.insert(command.end(), argv.begin(), argv.end());
    bench::Child::Options options;
    options.argv = command;
    options.captureStdout = false;
    options.stderrPath = report;
    std::string error;
    auto child = bench::Child::Spawn(options, error);
    int status = -1;
    if (!child || !child->Wait(60000, &status) || status != 0) {
        bench.Fail("callgrind of " + argv[0] + " failed " + error);
        return -1;
    }
    std::ifstream text(report);
    for (std::string line; std::getline(text, line);) {
        const std::size_t at = line.find("Collected : ");
        if (at != std::string::npos) return std::strtod(line.c_str() + at + 12, nullptr);
    }
    bench.Fail("no instruction count from callgrind for " + argv[0]);
    return -1;
}

void InstructionCount(Bench& bench) {
    const std::string valgrind = FindInPath("valgrind");
    if (valgrind.empty()) {
        bench.results.Text("instructions_note", "not measured: valgrind not installed");
        return;
    }
    const int runs = bench.settings.smoke ? 1 : 3;
    std::vector<double> cli;
    std::vector<double> hello;
    for (int i = 0; i < runs; ++i) {
        const double own = Instructions(bench, valgrind, {bench.settings.cli, "-h"});
        const double floor = Instructions(bench, valgrind, {bench.settings.hello});
        if (own < 0 || floor < 0) return;
        cli.push_back(own);
        hello.push_back(floor);
    }
    bench.results.Summary("startup_instructions", cli);
    bench.results.Summary("startup_floor_instructions", hello);
}

// Peak RSS of `argv` in KiB through the small launcher; < 0 on failure.
double PeakKib(Bench& bench, const std::vector<std::string>& argv, double& launcherKib) {
    std::vector<std::string> command = {bench.settings.floor, "rss"};
    command.insert(command.end(), argv.begin(), argv.end());
    Bench::SpawnOptions options;
    options.logFile = false;
    auto child = bench.Spawn(command, options);
    if (!child) return -1;
    child->WaitForText("\n", 5000);
    int status = -1;
    child->Wait(5000, &status);
    long own = 0;
    long kib = 0;
    int programStatus = -1;
    if (status != 0 || std::sscanf(child->Output().c_str(), "%ld %ld %d", &own, &kib, &programStatus) != 3 ||
        programStatus != 0) {
        bench.Fail("peak RSS of " + argv[0] + " not measured");
        return -1;
    }
    launcherKib = std::max(launcherKib, static_cast<double>(own));
    return static_cast<double>(kib);
}

void PeakRss(Bench& bench) {
    std::vector<double> cliKib;
    std::vector<double> helloKib;
    double launcherKib = 0;
    const int runs = bench.settings.smoke ? 3 : 20;
    for (int i = 0; i < runs; ++i) {
        const double cli = PeakKib(bench, {bench.settings.cli, "-h"}, launcherKib);
        const double hello = PeakKib(bench, {bench.settings.hello}, launcherKib);
        if (cli < 0 || hello < 0) return;
        cliKib.push_back(cli);
        helloKib.push_back(hello);
    }
    bench.results.Summary("peak_rss_kib", cliKib);
    bench.results.Summary("peak_rss_floor_kib", helloKib);
    bench.results.Set("peak_rss_kib", "launcher_kib", launcherKib);
}

}  // namespace

void Startup(Bench& bench) {
    WallTime(bench);
    InstructionCount(bench);
    PeakRss(bench);
}

}  // namespace e2e
