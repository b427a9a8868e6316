// Test fixtures around boardhal on simulated kernel devices: a umockdev
// testbed with the board of tests/board (three panel LEDs, one LED per
// camera port, a backlight, a supply ADC, an accelerometer, a panel of
// buttons and a camera keypad), boardhal running in it as a child process
// with its record of attribute writes and grabs, and runs of the real
// DiagnosticsCli against it. The test reads and changes the attributes
// directly and plays the input devices' events; boardhal sees them as /sys
// and /dev/input through umockdev's preload library. Host only.
#pragma once

#include <cstdint>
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

// An input event at a time, in milliseconds from a script's start.
struct InputEventAt {
    unsigned ms;
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
};
// A key's press (or release) and the SYN_REPORT that ends its frame.
std::vector<InputEventAt> KeyFrame(unsigned ms, unsigned code, bool down);
// The events as an evemu script ("E: SEC.USEC TYPE CODE VALUE" lines).
std::string EvemuScript(const std::vector<InputEventAt>& events);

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

    // The input devices (see SysfsTestbed).
    std::vector<bool> Grabs(const std::string& node) const { return testbed.Grabs(node); }
    bool Grabbed(const std::string& node) const { return testbed.Grabbed(node); }
    void HoldKeys(const std::string& node, const std::vector<unsigned>& codes) { testbed.HoldKeys(node, codes); }
    // Plays the events on the device from now, at their times (once per node).
    bool Play(const std::string& node, const std::vector<InputEventAt>& events);
    // Sends the events to the device at once, as raw struct input_event.
    bool Send(const std::string& node, const std::vector<InputEventAt>& events);
    void FailReads(const std::string& node) { testbed.FailReads(node); }
    bool Unplug(const std::string& node, const std::string& sysPath);
    bool Plug(const std::string& description);
    // /dev with nothing in it yet, as on a board without input devices.
    bool MakeDevDirectory() const;

    std::vector<AttributeWrite> Writes() const;
    std::string Log() const;
    void ExpectErrorsInLog() { errorsExpected = true; }
    const std::string& RuntimeDir() const { return runtimeDir; }

    RunResult RunCli(const std::vector<std::string>& args, milliseconds timeout = milliseconds(30000)) const;
    std::unique_ptr<ChildProcess> StartCli(const std::vector<std::string>& args) const;
    // Starts DiagnosticsCli `option` (-f or -c), with boardhal's log mask
    // set to keep its notices and subscriptions (-s), and waits until boardhal
    // has its subscription.
    std::unique_ptr<ChildProcess> StartMonitor(const std::string& option) const;
    // Waits (bounded) until boardhal's log holds `text`.
    bool WaitForLog(const std::string& text) const;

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
