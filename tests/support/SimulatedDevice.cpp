/*
 * Runs the device simulator either as a child devicesim process or inside the test process. Each
 * has a scratch directory holding its runtime directory and log, and DiagnosticsCli runs are
 * pointed at both through VIVU_RUNTIME_DIR and VIVU_LOG_FILE. SimulatedDevice types commands on
 * devicesim's standard input and waits for an echoed marker to know each one ran. It reads the
 * record and the log back from files, polling for the record. On destruction the log is scanned
 * for error-level records, which fail the test unless errors were declared expected.
 */
#include "SimulatedDevice.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

// The failure is recorded, but construction goes on.
TempDir::TempDir() : support::TempDir("diagtest") {
    if (!Ok()) ADD_FAILURE() << "cannot make a scratch directory";
}

// The only place the tests change their environment; see the header.
void SetEnv(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): callers run no other thread
}

void UnsetEnv(const char* name) {
    unsetenv(name);  // NOLINT(concurrency-mt-unsafe): callers run no other thread
}

// Lines without " <0x" are skipped. strtoul parses the hex digits after it and stops at '>', so
// "TAG <0x3> text" gives level 3. A line counts when that level shares any bit with kError.
std::vector<std::string> ErrorRecords(const std::string& log) {
    // A record is "TAG <0xLEVEL> TEXT" (LogClient).
    std::vector<std::string> errors;
    for (const std::string& line : SplitLines(log)) {
        const std::size_t open = line.find(" <0x");
        if (open == std::string::npos) continue;
        const unsigned long level = std::strtoul(line.c_str() + open + 4, nullptr, 16);
        if ((level & protocol::log_level::kError) != 0) errors.push_back(line);
    }
    return errors;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newlines; a trailing newline adds no empty last line, and empty text gives
    // no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string ReadFile(const std::string& path) {
    // A missing or unreadable file yields an empty string.
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Only paths are set here; nothing is created on disk.
SimulatedDevice::SimulatedDevice()
    : runtimeDir(scratch.Path() + "/run"),
      recordPath(scratch.Path() + "/record.txt"),
      logPath(scratch.Path() + "/log.txt") {}

void FailOnErrorRecords(const std::string& log) {
    // A run can end with the right output and status and still have met an
    // error on the way; only the log shows it.
    const std::vector<std::string> errors = ErrorRecords(log);
    if (errors.empty()) return;
    std::string listed;
    for (const std::string& record : errors) listed += "\n  " + record;
    ADD_FAILURE() << "unexpected error records in the log (call ExpectErrorsInLog when the test means them):" << listed;
}

SimulatedDevice::~SimulatedDevice() {
    // The simulator is stopped first, so the scan below reads the log after the process has ended.
    if (process) Stop();
    if (errorsExpected) return;
    FailOnErrorRecords(Log());
}

bool SimulatedDevice::Start(const std::vector<std::string>& script) {
    ChildProcess::Options options;
    options.argv = DevicesimCommand();
    options.argv.insert(options.argv.end(), {"--runtime-dir", runtimeDir, "--record", recordPath});
    if (!script.empty()) {
        const std::string scriptPath = scratch.Path() + "/script.txt";
        // The file closes at the end of this block, before the spawn, so the whole script is on
        // disk when devicesim starts.
        std::ofstream file(scriptPath);
        for (const std::string& line : script) file << line << "\n";
        options.argv.insert(options.argv.end(), {"--script", scriptPath});
    }
    // Standard input stays open so that Command can type lines later.
    options.pipeStdin = true;
    options.environment = Environment();
    process = ChildProcess::Spawn(options);
    if (!process) return false;
    // Readiness is "devicesim: ready" on its stdout, awaited for up to ten seconds times
    // TimeFactor.
    if (!process->WaitForStdout("devicesim: ready", Scaled(milliseconds(10000)))) {
        ADD_FAILURE() << "devicesim did not get ready; stderr: " << process->Stderr();
        return false;
    }
    // Lines from the script run before typed ones; a sync proves they ran.
    return script.empty() || Command("");
}

bool SimulatedDevice::Command(const std::string& line) {
    // Each call takes a fresh marker (sync-1, sync-2, ...), so an echo from an earlier command
    // cannot satisfy this wait. The newline in the awaited text stops "sync-1" from matching
    // inside "sync-11".
    const std::string marker = "sync-" + std::to_string(++syncCounter);
    // An empty line, as Start sends, puts only a blank line before the echo.
    if (!process->WriteStdin(line + "\necho " + marker + "\n")) return false;
    if (!process->WaitForStdout(marker + "\n", Scaled(milliseconds(10000)))) {
        ADD_FAILURE() << "devicesim did not run '" << line << "'; stderr: " << process->Stderr();
        return false;
    }
    return true;
}

bool SimulatedDevice::Stop() {
    if (!process) return true;
    // The result of Signal is not checked; Wait kills and reaps the process if it does not end in
    // time.
    process->Signal(SIGTERM);
    const bool ended = process->Wait(Scaled(milliseconds(10000)));
    // The status is read before reset, because reset destroys the ChildProcess that holds it.
    const int status = process->ExitStatus();
    process.reset();
    EXPECT_TRUE(ended) << "devicesim did not stop on SIGTERM";
    EXPECT_EQ(0, status) << "devicesim exit status";
    return ended && status == 0;
}

std::vector<RecordLine> SimulatedDevice::Records() const { return ParseRecords(ReadFile(recordPath)); }

bool SimulatedDevice::WaitForRecords(const std::function<bool(const std::vector<RecordLine>&)>& done,
                                     milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // done is tried before the deadline is checked, so even a zero timeout gets one look. Each
        // pass re-reads the whole record file, ten milliseconds apart.
        if (done(Records())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

std::string SimulatedDevice::Log() const { return ReadFile(logPath); }

std::vector<std::string> SimulatedDevice::Environment() const {
    return {"VIVU_RUNTIME_DIR=" + runtimeDir, "VIVU_LOG_FILE=" + logPath};
}

ChildProcess::Options CliOptionsFor(const std::string& runtimeDir, const std::string& logPath,
                                    const std::vector<std::string>& args) {
    ChildProcess::Options options;
    options.argv = DiagnosticsCliCommand();
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // These are the same two settings as Environment, so the CLI and the simulator share one
    // runtime directory and one log.
    options.environment = {"VIVU_RUNTIME_DIR=" + runtimeDir, "VIVU_LOG_FILE=" + logPath};
    return options;
}

ChildProcess::Options SimulatedDevice::CliOptions(const std::vector<std::string>& args) const {
    return CliOptionsFor(runtimeDir, logPath, args);
}

RunResult SimulatedDevice::RunCli(const std::vector<std::string>& args, milliseconds timeout) const {
    // The timeout is scaled here, so callers pass the unscaled span.
    return Run(CliOptions(args), Scaled(timeout));
}

std::unique_ptr<ChildProcess> SimulatedDevice::StartCli(const std::vector<std::string>& args) const {
    return ChildProcess::Spawn(CliOptions(args));
}

InProcessDevice::InProcessDevice() : runtimeDir(scratch.Path() + "/run"), logPath(scratch.Path() + "/log.txt") {
    // The simulator and the code under test share this process, so both settings go into its own
    // environment.
    SetEnv("VIVU_RUNTIME_DIR", runtimeDir);
    SetEnv("VIVU_LOG_FILE", logPath);
    device = std::make_unique<sim::DeviceSim>(runtimeDir);
    device->SetEchoStream(stderr);
    device->KeepRecords();
}

InProcessDevice::~InProcessDevice() { device->Stop(); }

bool InProcessDevice::Start() {
    std::string error;
    const bool started = device->Start(error);
    EXPECT_TRUE(started) << error;
    return started;
}

bool InProcessDevice::Command(const std::string& line) {
    std::string error;
    const bool ok = device->Execute(line, error);
    EXPECT_TRUE(ok) << line << ": " << error;
    return ok;
}

std::string InProcessDevice::Log() const { return ReadFile(logPath); }

bool InProcessDevice::WaitForRecords(const std::function<bool(const std::vector<RecordLine>&)>& done,
                                     milliseconds timeout) const {
    return device->WaitForRecords(done, timeout);
}

// One op per record, in record order.
std::vector<std::string> Ops(const std::vector<RecordLine>& records) {
    std::vector<std::string> ops;
    ops.reserve(records.size());
    for (const auto& record : records) ops.push_back(record.op);
    return ops;
}

std::vector<Args> ArgsOf(const std::vector<RecordLine>& records) {
    std::vector<Args> args;
    args.reserve(records.size());
    for (const auto& record : records) args.push_back(record.args);
    return args;
}

}  // namespace testsupport
