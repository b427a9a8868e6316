// Test fixtures around boardhal on simulated kernel devices: a umockdev
// testbed with the board of tests/board (three panel LEDs, one LED per
// camera port, a backlight, a supply ADC, an accelerometer), boardhal
// running in it as a child process with its record of attribute writes, and
// runs of the real DiagnosticsCli against it. The test reads and changes
// the attributes directly; boardhal sees them as /sys through umockdev's
// preload library. Host only.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimulatedDevice.h"
#include "SysfsTestbed.h"

namespace testsupport {

// The simulated board's devices, one description file each
// (tests/board/NAME.umockdev).
const std::vector<std::string>& AllBoardDevices();

// Attributes of the board, as boardhal writes them.
std::string LedAttribute(const std::string& led, const std::string& attribute);
const std::string& BacklightBrightness();

// One line of boardhal's record: an attribute write, and the errno name
// when it failed.
struct AttributeWrite {
    long long ms = 0;
    std::string path;
    std::string value;
    std::string error;
};
std::vector<AttributeWrite> ParseWrites(const std::string& text);
// The values written to `path`, in order (failed writes too).
std::vector<std::string> ValuesWritten(const std::vector<AttributeWrite>& writes, const std::string& path);

// What an LED shows: the trigger that drives it (the bracketed name the
// kernel lists, or the name last written) and its brightness.
struct LedState {
    std::string trigger;
    std::string brightness;
    bool operator==(const LedState& other) const { return trigger == other.trigger && brightness == other.brightness; }
};
void PrintTo(const LedState& state, std::ostream* os);

class BoardTestbed {
public:
    // A testbed with the devices of these descriptions (all by default).
    explicit BoardTestbed(const std::vector<std::string>& devices = AllBoardDevices());
    // Stops boardhal; an error record in the log fails the test unless it
    // said it expects them.
    ~BoardTestbed();
    BoardTestbed(const BoardTestbed&) = delete;
    BoardTestbed& operator=(const BoardTestbed&) = delete;

    // Starts boardhal on `boardFile` and waits for its readiness line.
    bool Start(const std::string& boardFile = support::BoardTestFile("board.toml"));
    // SIGTERM; true when it ended with status 0.
    bool Stop();
    ChildProcess& Service() { return *service; }
    // Runs boardhal ARGS in the testbed to its end (with this runtime
    // directory and record); for runs that must not start.
    RunResult RunService(const std::vector<std::string>& args) const;

    // A file of the test's own (a board file), in its scratch directory.
    std::string WriteScratchFile(const std::string& name, const std::string& content) const;

    // An attribute's content; empty (and a test failure) when unreadable.
    std::string Attribute(const std::string& sysPath) const;
    bool SetAttribute(const std::string& sysPath, const std::string& value) const;
    // The attribute can no longer be read or written (see SysfsTestbed).
    bool MakeUnusable(const std::string& sysPath) const;
    LedState Led(const std::string& name) const;
    // The entries of a directory (a class's devices), sorted.
    std::vector<std::string> Entries(const std::string& sysPath) const;

    std::vector<AttributeWrite> Writes() const;
    std::string Log() const;
    void ExpectErrorsInLog() { errorsExpected = true; }
    const std::string& RuntimeDir() const { return runtimeDir; }

    RunResult RunCli(const std::vector<std::string>& args, milliseconds timeout = milliseconds(30000)) const;
    std::unique_ptr<ChildProcess> StartCli(const std::vector<std::string>& args) const;

private:
    ChildProcess::Options ServiceOptions(const std::vector<std::string>& args) const;

    support::SysfsTestbed testbed;
    TempDir scratch;
    std::string runtimeDir;
    std::string recordPath;
    std::string logPath;
    std::unique_ptr<ChildProcess> service;
    bool errorsExpected = false;
};

}  // namespace testsupport
