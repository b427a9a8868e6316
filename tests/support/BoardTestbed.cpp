/*
 * Drives boardhal as a child process inside a umockdev testbed and gives tests direct read and
 * write access to its simulated attributes and input devices. The constructor loads each device
 * description into the testbed; Start spawns boardhal with the runtime directory, write record and
 * log file that ServiceOptions sets, then waits for its readiness line, and the destructor stops
 * it and scans the log for error records. Attribute writes are read back by parsing the record
 * file, and LED states by reading their trigger and brightness files. Input reaches a device node
 * either as an evemu script file or as raw input_event structures, and CLI runs share this runtime
 * directory and log path so they reach this boardhal.
 */
#include "BoardTestbed.h"

#include <linux/input.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "MonitorRun.h"
#include "Protocol.h"
#include "Waits.h"

namespace testsupport {

namespace {

// The selected name of a trigger attribute: the kernel lists every trigger
// and brackets the one in use; after a write the testbed's file holds just
// the name written.
std::string SelectedTrigger(const std::string& content) {
    // Example: "none [heartbeat] timer" gives open 5 and close 15, so "heartbeat" is returned;
    // with no '[' the search for ']' starts at npos and fails, so a freshly written name comes
    // back whole.
    const std::size_t open = content.find('[');
    const std::size_t close = content.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return content;
    return content.substr(open + 1, close - open - 1);
}

// A non-empty BOARDHAL_CMD replaces the built program and any emulator prefix.
std::vector<std::string> BoardhalCommand() { return ProgramCommand(BOARDHAL_PATH, "BOARDHAL_CMD"); }

// Errors, warnings, notices and information: boardhal then logs each
// subscription and each input device it opens or loses.
constexpr char kMonitorLogMask[] = "15";
// A script's events start at this time of the devices' clock, in seconds.
constexpr unsigned kScriptStartSeconds = 1000;

// What boardhal logs when a client subscribes to the monitor's topic.
std::string SubscriptionRecord(const std::string& option) {
    // Any option other than "-f" selects the camera button topic.
    const protocol::Topic topic = option == "-f" ? protocol::kFrontPanelInput : protocol::kCameraButtonInput;
    return "subscribed to group " + std::to_string(topic.group) + " item " + std::to_string(topic.itemId);
}

}  // namespace

std::vector<InputEventAt> KeyFrame(unsigned ms, unsigned code, bool down) {
    // A key press or release followed by a SYN_REPORT at the same time, which closes the frame;
    // `down` gives value 1, otherwise 0.
    return {{ms, EV_KEY, static_cast<std::uint16_t>(code), down ? 1 : 0}, {ms, EV_SYN, SYN_REPORT, 0}};
}

std::string EvemuScript(const std::vector<InputEventAt>& events) {
    std::string script;
    char line[80];
    for (const InputEventAt& event : events) {
        // umockdev reads the microseconds as a C number: zeros in front
        // would make them octal. evemu reads them the same without.
        (void)std::snprintf(line, sizeof line, "E: %u.%u %04x %04x %d\n", kScriptStartSeconds + event.ms / 1000,
                            event.ms % 1000 * 1000, event.type, event.code, event.value);
        script += line;
    }
    return script;
}

const std::vector<std::string>& AllBoardDevices() {
    // Built on the first call and shared by every later caller.
    static const std::vector<std::string> devices = support::BoardDescriptions();
    return devices;
}

std::string LedAttribute(const std::string& led, const std::string& attribute) {
    return "/sys/class/leds/" + led + "/" + attribute;
}

const std::string& BacklightBrightness() {
    static const std::string path = "/sys/class/backlight/panel/brightness";
    return path;
}

// A line is "MS PATH VALUE" or "MS PATH VALUE !ERRNO_NAME".
std::vector<AttributeWrite> ParseWrites(const std::string& text) {
    std::vector<AttributeWrite> writes;
    for (const std::string& line : SplitLines(text)) {
        std::istringstream fields(line);
        AttributeWrite write;
        // A line needs at least time, path and value; otherwise it fails the test and is skipped
        // while the rest are still parsed.
        if (!(fields >> write.ms >> write.path >> write.value)) {
            ADD_FAILURE() << "not a record line: '" << line << "'";
            continue;
        }
        std::string error;
        // Example: "120 /sys/class/leds/x/brightness 5 !EIO" gives error "EIO"; a fourth field
        // without '!', or a lone "!", leaves error empty.
        if (fields >> error && error.size() > 1 && error[0] == '!') write.error = error.substr(1);
        writes.push_back(write);
    }
    return writes;
}

std::vector<std::string> ValuesWritten(const std::vector<AttributeWrite>& writes, const std::string& path) {
    std::vector<std::string> values;
    for (const AttributeWrite& write : writes) {
        if (write.path == path) values.push_back(write.value);
    }
    return values;
}

void PrintTo(const LedState& state, std::ostream* os) {
    *os << "{trigger " << state.trigger << ", brightness " << state.brightness << "}";
}

// The paths are set from scratch, which is declared before them and so is already constructed.
BoardTestbed::BoardTestbed(const std::vector<std::string>& devices)
    : runtimeDir(scratch.Path() + "/run"),
      recordPath(scratch.Path() + "/writes.txt"),
      logPath(scratch.Path() + "/log.txt") {
    // Failures are reported but construction goes on, so the test continues with the devices that
    // were added.
    if (!testbed.Ok()) ADD_FAILURE() << "cannot make a umockdev testbed";
    for (const std::string& device : devices) {
        std::string error;
        if (!testbed.Add(support::BoardTestFile(device + ".umockdev"), error)) ADD_FAILURE() << error;
    }
}

BoardTestbed::~BoardTestbed() {
    // Stopping first lets boardhal write its final records before the log is checked.
    if (service) Stop();
    if (errorsExpected) return;
    FailOnErrorRecords(Log());
}

ChildProcess::Options BoardTestbed::ServiceOptions(const std::vector<std::string>& args) const {
    ChildProcess::Options options;
    options.argv = BoardhalCommand();
    // Fixed options come before the caller's arguments, which follow them on the command line.
    options.argv.insert(options.argv.end(), {"--runtime-dir", runtimeDir, "--record", recordPath});
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment = testbed.Environment();
    // The log file is what Log, WaitForLog and the destructor read.
    options.environment.push_back("VIVU_LOG_FILE=" + logPath);
    return options;
}

bool BoardTestbed::Start(const std::string& boardFile) {
    service = ChildProcess::Spawn(ServiceOptions({"--board", boardFile}));
    if (!service) return false;
    if (!service->WaitForStdout("boardhal: ready in ", Scaled(milliseconds(10000)))) {
        ADD_FAILURE() << "boardhal did not get ready; stderr: " << service->Stderr();
        return false;
    }
    return true;
}

bool BoardTestbed::Stop() {
    if (!service) return true;
    service->Signal(SIGTERM);
    const bool ended = service->Wait(Scaled(milliseconds(10000)));
    // The status is read only after Wait, which reaps the process and stores it.
    const int status = service->ExitStatus();
    EXPECT_TRUE(ended) << "boardhal did not stop on SIGTERM";
    EXPECT_EQ(0, status) << "boardhal exit status; stderr: " << service->Stderr();
    // Resetting lets the destructor skip a second stop and allows Start to be called again.
    service.reset();
    return ended && status == 0;
}

RunResult BoardTestbed::RunService(const std::vector<std::string>& args) const {
    return Run(ServiceOptions(args), Scaled(milliseconds(10000)));
}

std::string BoardTestbed::WriteScratchFile(const std::string& name, const std::string& content) const {
    std::string path = scratch.Path() + "/" + name;
    std::ofstream file(path);
    file << content;
    // Closing before the check makes a failed final flush show up in the stream's state.
    file.close();
    if (!file) ADD_FAILURE() << "cannot write " << path;
    return path;
}

std::string BoardTestbed::Attribute(const std::string& sysPath) const {
    std::string value;
    if (!testbed.Read(sysPath, value)) ADD_FAILURE() << "cannot read " << sysPath << " in the testbed";
    return value;
}

bool BoardTestbed::SetAttribute(const std::string& sysPath, const std::string& value) const {
    const bool written = testbed.Write(sysPath, value);
    EXPECT_TRUE(written) << "cannot write " << sysPath << " in the testbed";
    return written;
}

bool BoardTestbed::MakeUnusable(const std::string& sysPath) const {
    const bool made = testbed.MakeUnusable(sysPath);
    EXPECT_TRUE(made) << "cannot replace " << sysPath << " in the testbed";
    return made;
}

std::vector<std::string> BoardTestbed::Entries(const std::string& sysPath) const {
    std::vector<std::string> names;
    if (!testbed.List(sysPath, names)) ADD_FAILURE() << "cannot list " << sysPath << " in the testbed";
    return names;
}

LedState BoardTestbed::Led(const std::string& name) const {
    return {SelectedTrigger(Attribute(LedAttribute(name, "trigger"))), Attribute(LedAttribute(name, "brightness"))};
}

bool BoardTestbed::Play(const std::string& node, const std::vector<InputEventAt>& events) {
    // The counter is shared by every testbed in the process, so each script gets a new file name:
    // events1.evemu, events2.evemu and so on.
    static int scripts = 0;
    const std::string file = WriteScratchFile("events" + std::to_string(++scripts) + ".evemu", EvemuScript(events));
    std::string error;
    const bool played = testbed.PlayEvents(node, file, error);
    EXPECT_TRUE(played) << error;
    return played;
}

bool BoardTestbed::Send(const std::string& node, const std::vector<InputEventAt>& events) {
    std::string bytes;
    for (const InputEventAt& at : events) {
        input_event event{};
        event.input_event_sec = kScriptStartSeconds + at.ms / 1000;
        // Same time split as EvemuScript: ms 2500 gives 1002 seconds and 500000 microseconds.
        event.input_event_usec = static_cast<decltype(event.input_event_usec)>(at.ms % 1000) * 1000;
        event.type = at.type;
        event.code = at.code;
        event.value = at.value;
        // Events are concatenated as raw input_event bytes in this host's layout.
        bytes.append(reinterpret_cast<const char*>(&event), sizeof event);
    }
    const bool sent = testbed.SendEvents(node, bytes, Scaled(milliseconds(10000)));
    EXPECT_TRUE(sent) << "cannot send " << events.size() << " events to " << node;
    return sent;
}

bool BoardTestbed::Unplug(const std::string& node, const std::string& sysPath) {
    std::string error;
    const bool unplugged = testbed.Unplug(node, sysPath, error);
    EXPECT_TRUE(unplugged) << error;
    return unplugged;
}

bool BoardTestbed::Plug(const std::string& description) {
    std::string error;
    const bool plugged = testbed.AddText(description, error);
    EXPECT_TRUE(plugged) << error;
    return plugged;
}

bool BoardTestbed::MakeDevDirectory() const {
    // An existing /dev counts as success, so this can be called more than once.
    const bool made = mkdir(testbed.PathOf("/dev").c_str(), 0755) == 0 || errno == EEXIST;
    EXPECT_TRUE(made) << "cannot make /dev in the testbed";
    return made;
}

std::vector<AttributeWrite> BoardTestbed::Writes() const { return ParseWrites(ReadFile(recordPath)); }

std::string BoardTestbed::Log() const { return ReadFile(logPath); }

RunResult BoardTestbed::RunCli(const std::vector<std::string>& args, milliseconds timeout) const {
    return Run(CliOptionsFor(runtimeDir, logPath, args), Scaled(timeout));
}

std::unique_ptr<ChildProcess> BoardTestbed::StartCli(const std::vector<std::string>& args) const {
    return ChildProcess::Spawn(CliOptionsFor(runtimeDir, logPath, args));
}

std::unique_ptr<ChildProcess> BoardTestbed::StartMonitor(const std::string& option) const {
    // Subscriptions are counted before the start, so an earlier monitor's record cannot satisfy
    // the wait: with one already logged, the wait needs two.
    const std::size_t before = Occurrences(Log(), SubscriptionRecord(option));
    auto cli = StartCli({"-s", kMonitorLogMask, option});
    // Only a failed spawn returns null; failed waits only mark the test and the process is still
    // returned.
    if (!cli) return cli;
    EXPECT_TRUE(cli->WaitForStdout(EnablingLine(), Scaled(milliseconds(10000)))) << cli->Stderr();
    EXPECT_TRUE(Eventually([&] { return Occurrences(Log(), SubscriptionRecord(option)) > before; },
                           Scaled(milliseconds(10000))))
        << "boardhal logged no subscription of the monitor: " << Log();
    return cli;
}

bool BoardTestbed::WaitForLog(const std::string& text) const {
    // The log file is read again on each poll until the text appears or the scaled timeout passes.
    return Eventually([&] { return Log().find(text) != std::string::npos; }, Scaled(milliseconds(10000)));
}

}  // namespace testsupport
