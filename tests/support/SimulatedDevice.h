// Test fixtures around the simulated device: a private runtime directory,
// devicesim as a child process (or the simulator library on a thread), the
// request record, and runs of the real DiagnosticsCli against it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DeviceSim.h"
#include "Protocol.h"
#include "TempDir.h"

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir : public support::TempDir {
public:
    TempDir();
};

// One line of the simulator's request record; the simulator's own record type.
using RecordLine = sim::Record;
using sim::ParseRecords;
std::string ReadFile(const std::string& path);
// The records of a log file whose level has the error bit.
std::vector<std::string> ErrorRecords(const std::string& log);
// Fails the running test when the log has error records.
void FailOnErrorRecords(const std::string& log);
// The lines of `text`, without their newlines.
std::vector<std::string> SplitLines(const std::string& text);

// setenv(3)/unsetenv(3) for the settings the code under test reads from the
// environment (VIVU_RUNTIME_DIR, VIVU_LOG_FILE, ...). Not thread-safe: call
// them only while no other thread of the test program is running.
void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);

// How a test runs DiagnosticsCli ARGS against the services in `runtimeDir`
// (devicesim's or boardhal's), its log records going to `logPath`.
ChildProcess::Options CliOptionsFor(const std::string& runtimeDir, const std::string& logPath,
                                    const std::vector<std::string>& args);

// devicesim running in its own process.
class SimulatedDevice {
public:
    SimulatedDevice();
    ~SimulatedDevice();

    // Starts devicesim and waits for its readiness line; `script` lines are
    // passed with --script.
    bool Start(const std::vector<std::string>& script = {});
    // Types one line into the simulator and waits until it has run.
    bool Command(const std::string& line);
    bool Stop();

    std::vector<RecordLine> Records() const;
    bool WaitForRecords(const std::function<bool(const std::vector<RecordLine>&)>& done, milliseconds timeout) const;
    std::string Log() const;
    // The log's error records fail the test when the device goes, unless
    // the test says here that its runs are meant to log errors.
    void ExpectErrorsInLog() { errorsExpected = true; }
    const std::string& RuntimeDir() const { return runtimeDir; }
    std::vector<std::string> Environment() const;

    // How RunCli and StartCli run DiagnosticsCli ARGS against this device;
    // for runs that need more (another user, a descriptor limit).
    ChildProcess::Options CliOptions(const std::vector<std::string>& args) const;
    RunResult RunCli(const std::vector<std::string>& args, milliseconds timeout = milliseconds(30000)) const;
    std::unique_ptr<ChildProcess> StartCli(const std::vector<std::string>& args) const;
    ChildProcess& Process() { return *process; }

private:
    TempDir scratch;
    std::string runtimeDir;
    std::string recordPath;
    std::string logPath;
    std::unique_ptr<ChildProcess> process;
    int syncCounter = 0;
    bool errorsExpected = false;
};

// The simulator library on a thread of the test process; VIVU_RUNTIME_DIR
// and VIVU_LOG_FILE of this process point at it.
class InProcessDevice {
public:
    InProcessDevice();
    ~InProcessDevice();
    bool Start();
    // One line of the language; in-process tests rather use Sim()'s typed
    // operations.
    bool Command(const std::string& line);
    sim::DeviceSim& Sim() { return *device; }
    const std::string& RuntimeDir() const { return runtimeDir; }
    std::string Log() const;
    // Waits for records that match `done`.
    bool WaitForRecords(const std::function<bool(const std::vector<RecordLine>&)>& done, milliseconds timeout) const;
    std::vector<RecordLine> Records() const { return device->Records(); }

private:
    TempDir scratch;
    std::string runtimeDir;
    std::string logPath;
    std::unique_ptr<sim::DeviceSim> device;
};

// Operations of the records, in order.
std::vector<std::string> Ops(const std::vector<RecordLine>& records);
// Arguments of the records, in order.
using Args = std::vector<unsigned long>;
std::vector<Args> ArgsOf(const std::vector<RecordLine>& records);
// A subscription's request arguments, as the record shows them.
inline Args SubscribeArgs(protocol::Topic topic) { return Args{topic.group, topic.itemId}; }

}  // namespace testsupport
