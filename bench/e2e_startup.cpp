// Start-up figures: DiagnosticsCli -a, one exchange (DoDiagnostics to
// AccelHal) and one line, against bench_floor_client making the same
// exchange and writing the same line, both against bench_floor_server with
// its stamps on (Steps.h).
//
//   wall and CPU time  spawn -> reaped and the process's CPU time, the two
//                      alternated, each run taken apart step by step
//   instructions       callgrind's count of everything the process runs, the
//                      dynamic loader included (load-independent); on the
//                      target (when bench/run built it), the instructions
//                      qemu-ppc executes for it: translated one instruction
//                      per block (-singlestep), each block logged as it runs
//                      (-d exec,nochain), the log's lines counted
//   peak RSS           through `bench_floor rss`: the high-water mark of the
//                      program's own image, read at its exit
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "E2e.h"
#include "FloorWire.h"
#include "Steps.h"

namespace e2e {

namespace {

// The line the floor client is given to write, so that it prints the same accelerometer line that
// DiagnosticsCli -a prints.
constexpr const char* kAccelOk = "Accelerometer is OK!";

// The -a run of a DiagnosticsCli; the string overload takes the target's binary, the Bench
// overload the host's.
std::vector<std::string> ToolArgv(const std::string& cli) { return {cli, "-a"}; }
std::vector<std::string> ToolArgv(Bench& bench) { return ToolArgv(bench.settings.cli); }

// The bare client's arguments: the AccelHal socket inside the stamping server's directory, then
// the DoDiagnostics opcode behind "r" and the line behind "p". These are the same exchange and
// output as the -a run, so the two can be compared.
std::vector<std::string> FloorArgv(const std::string& floorClient, const StampingServer& server) {
    return {floorClient, server.Dir() + "/AccelHal", "r" + std::to_string(floorwire::kOpDoDiagnostics),
            std::string("p") + kAccelOk};
}
std::vector<std::string> FloorArgv(Bench& bench, const StampingServer& server) {
    return FloorArgv(bench.settings.floorClient, server);
}

// The program `name` as found in PATH; empty when it is not there.
std::string FindInPath(const std::string& name) {
    // An unset PATH falls back to /usr/bin:/bin; directories are tried in order and the first
    // executable match wins.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
}

void WallAndCpuTime(Bench& bench, StampingServer& server) {
    // Each round times both programs once, so a full run takes 200 wall and CPU samples of each,
    // and a smoke run takes 10.
    const int runs = bench.settings.smoke ? 10 : 200;
    std::vector<TimedRun> tool;
    std::vector<TimedRun> floor;
    // The vectors are cleared on entry because a take can run this lambda again; a take counts
    // only when every round succeeds.
    const bench::Take take = bench::TakeQuietly([&] {
        tool.clear();
        floor.clear();
        for (int i = 0; i < runs; ++i) {
            TimedRun own;
            TimedRun bare;
            // Even rounds time the tool first and odd rounds time the floor first, so neither
            // program always runs right after the other. If the first run fails, the second is
            // skipped through short-circuiting and the take returns false.
            const bool toolFirst = i % 2 == 0;
            const auto timeTool = [&] { return Time(bench, server, ToolArgv(bench), {}, 5000, own); };
            const auto timeFloor = [&] { return Time(bench, server, FloorArgv(bench, server), {}, 5000, bare); };
            if (!(toolFirst ? timeTool() && timeFloor() : timeFloor() && timeTool())) return false;
            tool.push_back(own);
            floor.push_back(bare);
        }
        return true;
    });
    if (!take.ok) return;
    // Only the wall times are summarized here; ReportSteps gets the whole runs for the per-step
    // breakdown. The load and take count are noted once, under accel_ms.
    const std::pair<const char*, std::vector<TimedRun>*> groups[] = {{"accel_ms", &tool}, {"accel_floor_ms", &floor}};
    for (const auto& group : groups) {
        std::vector<double> wall;
        for (const TimedRun& run : *group.second) wall.push_back(run.wallMs);
        bench.results.Summary(group.first, wall);
        ReportSteps(bench, group.first, *group.second);
    }
    bench.NoteTake("accel_ms", take);
}

// Instructions callgrind counted for one run of `argv`; < 0 when not run.
double Instructions(Bench& bench, const StampingServer& server, const std::string& valgrind,
                    const std::vector<std::string>& argv) {
    // Callgrind's stderr goes to this file. Its profile goes to /dev/null, so only the summary
    // with the "Collected" total is kept.
    const std::string report = bench.scratch.Path() + "/callgrind.txt";
    // Removing the old report means a run that writes nothing cannot hand back the previous run's
    // count.
    std::remove(report.c_str());
    std::vector<std::string> command = {valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null"};
    command.insert(command.end(), argv.begin(), argv.end());
    bench::Child::Options options;
    options.argv = command;
    // This matches what Spawn sets with logFile off: the server's directory as runtime dir and an
    // empty log file.
    options.environment = {"VIVU_RUNTIME_DIR=" + server.Dir(), "VIVU_LOG_FILE="};
    options.captureStdout = false;
    options.stderrPath = report;
    std::string error;
    auto child = bench::Child::Spawn(options, error);
    int status = -1;
    // The bound is 60 s, since callgrind slows the program heavily; a nonzero exit also counts as
    // failure.
    if (!child || !child->Wait(60000, &status) || status != 0) {
        bench.Fail("callgrind of " + argv[0] + " failed " + error);
        return -1;
    }
    std::ifstream text(report);
    for (std::string line; std::getline(text, line);) {
        const std::size_t at = line.find("Collected : ");
        // 12 is the length of "Collected : ", so strtod reads the number after it; "Collected :
        // 1234567" yields 1234567.
        if (at != std::string::npos) return std::strtod(line.c_str() + at + 12, nullptr);
    }
    bench.Fail("no instruction count from callgrind for " + argv[0]);
    return -1;
}

void InstructionCount(Bench& bench, const StampingServer& server) {
    const std::string valgrind = FindInPath("valgrind");
    if (valgrind.empty()) {
        // A missing valgrind is noted as text, not recorded as a failure, so the run can still
        // succeed.
        bench.results.Text("instructions_note", "not measured: valgrind not installed");
        return;
    }
    const int runs = bench.settings.smoke ? 1 : 3;
    std::vector<double> cli;
    std::vector<double> bare;
    for (int i = 0; i < runs; ++i) {
        const double own = Instructions(bench, server, valgrind, ToolArgv(bench));
        const double floor = Instructions(bench, server, valgrind, FloorArgv(bench, server));
        // The first failed run drops the whole figure; the failure is already recorded by
        // Instructions, and nothing is summarized.
        if (own < 0 || floor < 0) return;
        cli.push_back(own);
        bare.push_back(floor);
    }
    bench.results.Summary("accel_instructions", cli);
    bench.results.Summary("accel_floor_instructions", bare);
}

// Instructions the emulator ran for `argv` on the target, the dynamic loader
// included; < 0 when not run.
double TargetInstructions(Bench& bench, const StampingServer& server, const std::vector<std::string>& argv) {
    const TargetSettings& target = bench.settings.target;
    const std::string log = bench.scratch.Path() + "/qemu-exec.log";
    std::remove(log.c_str());
    // -L points the emulator at the target's root for its loader and libraries. -d exec,nochain
    // with -D writes one log line per executed block into the file.
    std::vector<std::string> command = {target.qemu, "-L", target.qemuRoot, "-singlestep", "-d", "exec,nochain",
                                        "-D",        log};
    command.insert(command.end(), argv.begin(), argv.end());
    bench::Child::Options options;
    options.argv = command;
    options.environment = {"VIVU_RUNTIME_DIR=" + server.Dir(), "VIVU_LOG_FILE="};
    options.captureStdout = false;
    std::string error;
    auto child = bench::Child::Spawn(options, error);
    int status = -1;
    // The bound is 120 s, because logging every single-instruction block makes the emulated run
    // far slower.
    if (!child || !child->Wait(120000, &status) || status != 0) {
        bench.Fail("qemu run of " + argv[0] + " failed " + error);
        return -1;
    }
    std::ifstream text(log);
    double executed = 0;
    for (std::string line; std::getline(text, line);) {
        // With -singlestep each block holds one instruction, so each "Trace " line counts as one
        // instruction executed.
        if (line.compare(0, 6, "Trace ") == 0) ++executed;
    }
    // The log is removed as soon as it is counted, since per-instruction logging makes it large.
    std::remove(log.c_str());
    if (executed == 0) bench.Fail("qemu logged no instructions for " + argv[0]);
    return executed > 0 ? executed : -1;
}

void TargetInstructionCount(Bench& bench, const StampingServer& server) {
    const TargetSettings& target = bench.settings.target;
    // ParseArguments accepts all four target paths or none, so an empty CLI path means the target
    // figure was not asked for.
    if (target.cli.empty()) return;
    const int runs = bench.settings.smoke ? 1 : 3;
    std::vector<double> cli;
    std::vector<double> bare;
    for (int i = 0; i < runs; ++i) {
        const double own = TargetInstructions(bench, server, ToolArgv(target.cli));
        const double floor = TargetInstructions(bench, server, FloorArgv(target.floorClient, server));
        if (own < 0 || floor < 0) return;
        cli.push_back(own);
        bare.push_back(floor);
    }
    bench.results.Summary("target_accel_instructions", cli);
    bench.results.Summary("target_accel_floor_instructions", bare);
}

// Peak RSS of `argv` in KiB through `bench_floor rss`; < 0 on failure.
double PeakKib(Bench& bench, const StampingServer& server, const std::vector<std::string>& argv) {
    // bench_floor rss runs the program under ptrace and prints one line, "PEAK_KIB STATUS".
    std::vector<std::string> command = {bench.settings.floor, "rss"};
    command.insert(command.end(), argv.begin(), argv.end());
    Bench::SpawnOptions options;
    options.dir = server.Dir();
    options.logFile = false;
    auto child = bench.Spawn(command, options);
    if (!child) return -1;
    // The results of these two waits are not checked; the exit status and the parse below decide
    // success.
    child->WaitForText("\n", 5000);
    int status = -1;
    child->Wait(5000, &status);
    long kib = 0;
    int programStatus = -1;
    // An output of "2048 0\n" gives kib 2048 and programStatus 0. Both fields must parse, and both
    // the launcher and the measured program must exit 0.
    if (status != 0 || std::sscanf(child->Output().c_str(), "%ld %d", &kib, &programStatus) != 2 ||
        programStatus != 0) {
        bench.Fail("peak RSS of " + argv[0] + " not measured");
        return -1;
    }
    return static_cast<double>(kib);
}

void PeakRss(Bench& bench, const StampingServer& server) {
    std::vector<double> cliKib;
    std::vector<double> bareKib;
    // Each round measures the tool and then the floor client, 20 rounds in a full run and 3 in
    // smoke.
    const int runs = bench.settings.smoke ? 3 : 20;
    for (int i = 0; i < runs; ++i) {
        const double cli = PeakKib(bench, server, ToolArgv(bench));
        const double bare = PeakKib(bench, server, FloorArgv(bench, server));
        if (cli < 0 || bare < 0) return;
        cliKib.push_back(cli);
        bareKib.push_back(bare);
    }
    bench.results.Summary("peak_rss_kib", cliKib);
    bench.results.Summary("peak_rss_floor_kib", bareKib);
}

}  // namespace

// A single stamping server serves all four start-up figures in turn. It is stopped with SIGTERM at
// the end, and an unclean end is recorded as a failure.
void Startup(Bench& bench) {
    StampingServer server;
    if (!server.Start(bench, bench.scratch.Path() + "/startup")) return;
    WallAndCpuTime(bench, server);
    InstructionCount(bench, server);
    TargetInstructionCount(bench, server);
    PeakRss(bench, server);
    if (!server.Stop()) bench.Fail("the start-up figures' server did not end cleanly on SIGTERM");
}

}  // namespace e2e
