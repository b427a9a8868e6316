// The program's own standard streams at fault, against the real
// DiagnosticsCli: standard output that cannot be written (/dev/full), and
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
