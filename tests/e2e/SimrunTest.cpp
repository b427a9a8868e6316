// ./simrun, the README's first command, as a person runs it: on a terminal
// of its own, a button typed for the simulator, Ctrl-C to end. It runs this
// build's programs (DIAGNOSTICSCLI_CMD, DEVICESIM_CMD) instead of building
// the release preset.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MonitorRun.h"
#include "SimulatedDevice.h"
#include "Terminal.h"
#include "Waits.h"

using namespace testsupport;
using testing::HasSubstr;

namespace {

// This walks back from this source file's path to the last "/tests/" and appends "/simrun". For
// example, /src/proj/tests/e2e/SimrunTest.cpp gives /src/proj/simrun.
std::string Simrun() {
    const std::string source = __FILE__;
    return source.substr(0, source.rfind("/tests/")) + "/simrun";
}

// The words are joined with single spaces, and an empty list gives "". This turns a command into
// the one string an environment variable can carry.
std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// Processes whose command line names `path`.
std::vector<pid_t> ProcessesNaming(const std::string& path) {
    std::vector<pid_t> found;
    std::error_code error;
    // If /proc cannot be read, the error is stored in `error` and the loop yields nothing. The
    // result is then an empty list, not an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        char* end = nullptr;
        const long pid = std::strtol(name.c_str(), &end, 10);
        if (pid <= 0 || *end != '\0') continue;  // not a process
        std::ifstream file(entry.path() / "cmdline");
        // cmdline holds the arguments separated by NUL bytes, so the search matches `path` inside
        // any argument, not only the program name.
        const std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (commandLine.find(path) != std::string::npos) found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

bool IsEmptyDirectory(const std::string& path) {
    std::error_code error;
    // A path that does not exist sets `error`, so this returns false. A true result therefore
    // means the directory exists and is empty.
    return std::filesystem::is_empty(path, error) && !error;
}

// One run of simrun: its temporary files (and so its simulator's runtime
// directory) under a scratch directory, the simulator's record there too.
struct SimrunScratch {
    // `scratch` must be declared before `tmp` and `record`, because their initializers read its
    // Path().
    TempDir scratch;
    std::string tmp = scratch.Path() + "/tmp";
    std::string record = scratch.Path() + "/record.txt";

    SimrunScratch() { EXPECT_EQ(0, mkdir(tmp.c_str(), 0700)); }
    // A simulator simrun failed to stop would serve on forever.
    ~SimrunScratch() {
        // The destructor body runs before `scratch` is removed, so every process still naming the
        // tmp directory is killed first.
        for (pid_t pid : ProcessesNaming(tmp)) (void)kill(pid, SIGKILL);
    }
    std::vector<std::string> Environment() const {
        // TMPDIR puts simrun's temporary files, and with them the simulator's runtime directory,
        // under `tmp`. This lets the test find them and check that they are gone.
        return {"DIAGNOSTICSCLI_CMD=" + Joined(DiagnosticsCliCommand()), "DEVICESIM_CMD=" + Joined(DevicesimCommand()),
                "SIM_RECORD=" + record, "TMPDIR=" + tmp};
    }
    std::vector<RecordLine> Records() const { return ParseRecords(ReadFile(record)); }
};

TEST(SimrunOnATerminal, CtrlCAfterATypedButtonLeavesTheDiagnosticModeAndExitsZero) {
    SimrunScratch run;
    auto terminal = Terminal::Spawn({"bash", Simrun(), "-f"}, run.Environment());
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(terminal->WaitForOutput(EnablingLine(), Scaled(milliseconds(20000)))) << terminal->Output();
    // The button is typed only after the simulator has recorded exactly one Subscribe, so it
    // cannot arrive before anyone listens.
    ASSERT_TRUE(Eventually([&] { return CountOps(run.Records(), "Subscribe") == 1; }, Scaled(milliseconds(10000))));

    ASSERT_TRUE(terminal->Type("front Menu up ticks 42\n"));
    const std::string button = "Button(Menu), fromHardware(YES), State(Up), ticks(42)\n";
    ASSERT_TRUE(terminal->WaitForOutput(button, Scaled(milliseconds(10000)))) << terminal->Output();
    ASSERT_TRUE(terminal->Interrupt());
    ASSERT_TRUE(terminal->Wait(Scaled(milliseconds(20000)))) << terminal->Output();

    // Output must be exactly the enabling line, the button line and the disabling line, in that
    // order.
    EXPECT_EQ(EnablingLine() + button + DisablingLine(), terminal->Output());
    EXPECT_EQ(0, terminal->ExitStatus());
    EXPECT_EQ(1u, CountOps(run.Records(), "DisableDiagMode", "0")) << "the leave request was not answered";
    // The simulator is found through the tmp path in its command line. No such process may remain
    // once simrun has exited.
    EXPECT_TRUE(ProcessesNaming(run.tmp).empty()) << "the simulator outlived simrun";
    EXPECT_TRUE(IsEmptyDirectory(run.tmp)) << "simrun's temporary files were left behind";
}

TEST(SimrunCommandLine, WithoutAnOptionItShowsWhatItRunsAndExitsTwo) {
    SimrunScratch run;
    ChildProcess::Options options;
    options.argv = {"bash", Simrun()};
    options.environment = run.Environment();
    const RunResult result = testsupport::Run(options, Scaled(milliseconds(10000)));
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(2, result.status);
    EXPECT_EQ("", result.out);
    EXPECT_THAT(result.err, HasSubstr("usage: ./simrun OPTION..."));
    // Each option must appear at the start of a line, after two spaces and followed by a space.
    // For example, "-s LEVEL" must appear as "\n  -s LEVEL ".
    for (const char* option : {"-l", "-d", "-b", "-p", "-a", "-f", "-c", "-s LEVEL", "-h"}) {
        EXPECT_THAT(result.err, HasSubstr(std::string("\n  ") + option + " ")) << option;
    }
    // An empty record means no simulator was started to write one.
    EXPECT_TRUE(run.Records().empty()) << "it started the simulator";
}

}  // namespace
