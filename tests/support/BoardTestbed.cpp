#include "BoardTestbed.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

// The selected name of a trigger attribute: the kernel lists every trigger
// and brackets the one in use; after a write the testbed's file holds just
// the name written.
std::string SelectedTrigger(const std::string& content) {
    const std::size_t open = content.find('[');
    const std::size_t close = content.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return content;
    return content.substr(open + 1, close - open - 1);
}

std::vector<std::string> BoardhalCommand() { return ProgramCommand(BOARDHAL_PATH, "BOARDHAL_CMD"); }

}  // namespace

const std::vector<std::string>& AllBoardDevices() {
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
        if (!(fields >> write.ms >> write.path >> write.value)) {
            ADD_FAILURE() << "not a record line: '" << line << "'";
            continue;
        }
        std::string error;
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

BoardTestbed::BoardTestbed(const std::vector<std::string>& devices)
    : runtimeDir(scratch.Path() + "/run"),
      recordPath(scratch.Path() + "/writes.txt"),
      logPath(scratch.Path() + "/log.txt") {
    if (!testbed.Ok()) ADD_FAILURE() << "cannot make a umockdev testbed";
    for (const std::string& device : devices) {
        std::string error;
        if (!testbed.Add(support::BoardTestFile(device + ".umockdev"), error)) ADD_FAILURE() << error;
    }
}

BoardTestbed::~BoardTestbed() {
    if (service) Stop();
    if (errorsExpected) return;
    // A run can end with the right output and status and still have met an
    // error on the way; only the log shows it.
    const std::vector<std::string> errors = ErrorRecords(Log());
    if (errors.empty()) return;
    std::string listed;
    for (const std::string& record : errors) listed += "\n  " + record;
    ADD_FAILURE() << "unexpected error records in the log (call ExpectErrorsInLog when the test means them):" << listed;
}

ChildProcess::Options BoardTestbed::ServiceOptions(const std::vector<std::string>& args) const {
    ChildProcess::Options options;
    options.argv = BoardhalCommand();
    options.argv.insert(options.argv.end(), {"--runtime-dir", runtimeDir, "--record", recordPath});
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment = testbed.Environment();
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
    const int status = service->ExitStatus();
    EXPECT_TRUE(ended) << "boardhal did not stop on SIGTERM";
    EXPECT_EQ(0, status) << "boardhal exit status; stderr: " << service->Stderr();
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

std::vector<AttributeWrite> BoardTestbed::Writes() const { return ParseWrites(ReadFile(recordPath)); }

std::string BoardTestbed::Log() const { return ReadFile(logPath); }

RunResult BoardTestbed::RunCli(const std::vector<std::string>& args, milliseconds timeout) const {
    return Run(CliOptionsFor(runtimeDir, logPath, args), Scaled(timeout));
}

std::unique_ptr<ChildProcess> BoardTestbed::StartCli(const std::vector<std::string>& args) const {
    return ChildProcess::Spawn(CliOptionsFor(runtimeDir, logPath, args));
}

}  // namespace testsupport
