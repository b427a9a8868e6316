// The program's own standard streams at fault, against the real
// DiagnosticsCli: standard output that cannot be written (/dev/full, a
// reader that went away), and
// standard descriptors that are closed when the program starts.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "MonitorRun.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

// DiagnosticsCli ARGS run through a shell that first applies `redirections`
// (e.g. ">/dev/full", "<&- >&-").
ChildProcess::Options Redirected(const SimulatedDevice& device, const std::string& redirections,
                                 const std::vector<std::string>& args) {
    ChildProcess::Options options = device.CliOptions(args);
    options.argv.insert(options.argv.begin(), {"/bin/sh", "-c", "exec \"$@\" " + redirections, "sh"});
    return options;
}

struct FullOutputCase {
    const char* name;
    std::vector<std::string> args;
    int status;
};

void PrintTo(const FullOutputCase& c, std::ostream* os) { *os << c.name; }

class OutputThatCannotBeWritten : public ::testing::TestWithParam<FullOutputCase> {};

TEST_P(OutputThatCannotBeWritten, IsReportedOnStandardErrorAndFailsTheRun) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    const RunResult run = testsupport::Run(Redirected(device, ">/dev/full", GetParam().args), Scaled(milliseconds(30000)));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(GetParam().status, run.status) << run.err;
    const std::string line = "DiagnosticsCli: error writing to standard output: No space left on device\n";
    ASSERT_GE(run.err.size(), line.size()) << run.err;
    EXPECT_EQ(line, run.err.substr(run.err.size() - line.size())) << "one line, last";
    EXPECT_EQ(1, Occurrences(run.err, "error writing")) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Fault, OutputThatCannotBeWritten,
                         ::testing::Values(FullOutputCase{"Help", {"-h"}, 1},
                                           FullOutputCase{"Accelerometer", {"-a"}, 1},
                                           FullOutputCase{"Power", {"-p"}, 1},
                                           // A usage error keeps its status.
                                           FullOutputCase{"UsageError", {"-x"}, 2}),
                         [](const ::testing::TestParamInfo<FullOutputCase>& info) {
                             return std::string(info.param.name);
                         });

struct GoneReaderCase {
    const char* name;
    std::vector<std::string> args;
    std::string delay;  // holds the report back until the reader is gone
};

void PrintTo(const GoneReaderCase& c, std::ostream* os) { *os << c.name; }

class ReaderGone : public ::testing::TestWithParam<GoneReaderCase> {};

// `DiagnosticsCli -a | head -0`: a write error like any other, not death by SIGPIPE.
TEST_P(ReaderGone, IsAWriteErrorReportedOnStandardErrorWithStatusOne) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start({GetParam().delay}));
    auto cli = device.StartCli(GetParam().args);
    ASSERT_TRUE(cli);
    cli->CloseStdout();
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(20000))));
    EXPECT_EQ(1, cli->ExitStatus()) << "141: killed by SIGPIPE";
    EXPECT_EQ("DiagnosticsCli: error writing to standard output: Broken pipe\n", cli->Stderr());
}

INSTANTIATE_TEST_SUITE_P(Fault, ReaderGone,
                         ::testing::Values(GoneReaderCase{"Accelerometer", {"-a"}, "delay DoDiagnostics 300"},
                                           GoneReaderCase{"Power", {"-p"}, "delay GetVoltages 300"}),
                         [](const ::testing::TestParamInfo<GoneReaderCase>& info) {
                             return std::string(info.param.name);
                         });

// `VIVU_LOG_FILE=- DiagnosticsCli -b 2>&1 | grep -m1 'level on 8'`: the log
// mirror's reader goes mid-sweep; the sweep still ends at the default level.
TEST(ReaderGone, OfTheLogMirrorMidSweepStillLeavesThePanelAtTheDefaultLevel) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    ChildProcess::Options options = device.CliOptions({"-b"});
    options.environment.emplace_back("VIVU_LOG_FILE=-");
    auto cli = ChildProcess::Spawn(options);
    ASSERT_TRUE(cli);
    ASSERT_TRUE(cli->WaitForStderr("set brightness level on 8", Scaled(milliseconds(20000))));
    cli->CloseStderr();
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(30000))));
    EXPECT_EQ(0, cli->ExitStatus());
    EXPECT_EQ(22u, device.Records().size());
    EXPECT_EQ((Args{1, 5}), ArgsOf(device.Records()).back());
}

TEST(OutputThatCannotBeWritten, NothingToWriteIsNoError) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    const RunResult run = testsupport::Run(Redirected(device, ">/dev/full", {"-d"}), Scaled(milliseconds(30000)));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0, run.status);
}

// With descriptors 0 and 1 closed, the first sockets would take their
// numbers and the report would be written into a service connection.
TEST(ClosedStandardDescriptors, AreOpenedOnDevNullSoNoTextReachesAService) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    std::vector<std::string> cases{"<&- >&-", ">&-"};
    // valgrind itself cannot run without its standard error.
    if (DiagnosticsCliCommand().front().find("valgrind") == std::string::npos) {
        cases.emplace_back("<&- >&- 2>&-");
    } else {
        std::cout << "not run under valgrind: the case with standard error closed\n";
    }
    for (const std::string& redirections : cases) {
        SCOPED_TRACE(redirections);
        const RunResult run = testsupport::Run(Redirected(device, redirections, {"-a"}), Scaled(milliseconds(30000)));
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(0, run.status) << run.err;
    }
    EXPECT_EQ(std::vector<std::string>(cases.size(), "DoDiagnostics"), Ops(device.Records()));
    // The simulator names on its standard error every message it drops; a
    // command typed after the runs reads its output up to them.
    ASSERT_TRUE(device.Command("accel pass"));
    EXPECT_EQ(std::string::npos, device.Process().Stderr().find("dropped")) << device.Process().Stderr();
}

}  // namespace
