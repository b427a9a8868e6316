// DiagnosticsCli's command line against the simulated device: help, usage
// errors, the log-level request, and an unreachable platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MonitorRun.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

// The exact usage text, compared byte for byte with standard output for help, for usage errors,
// and when the platform is not running.
const std::string kUsage =
    "Usage:  DiagnosticsCli\n"
    "        [-h] or [--help]   Shows this help message.\n"
    "        [-l] or [--led]    Run LED test on front panel and camer\n"
    "        [-d] or [--dark]   Darkmode test\n"
    "        [-b] or [--bright] Brightness test\n"
    "        [-p] or [--power]  Power test\n"
    "        [-a] or [--accel]  Accelerometer test\n"
    "        [-f] or [--front]  Front panel button test\n"
    "        [-c] or [--camera] Camera button test\n"
    "        [-s] or [--setloglevel] Changes the log level\n"
    "\n";

// Counts newline characters; the tests use it to require exactly one diagnostic line on standard
// error.
long Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

TEST(CommandLine, HelpPrintsExactlyTheUsageAndExitsZero) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    for (const char* option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        const RunResult run = device.RunCli({option});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(kUsage, run.out);
        EXPECT_EQ("", run.err);
        EXPECT_EQ(0, run.status);
    }
    // Help reaches the device not at all, for either spelling.
    EXPECT_TRUE(device.Records().empty());
}

TEST(CommandLine, UsageErrorsGiveOneDiagnosticLineThenTheUsageAndExitTwo) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-x"}, "'x'"}, {{"--bogus"}, "--bogus"}, {{"-s"}, "'s'"}, {{"-l", "-x"}, "'x'"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.back());
        const RunResult run = device.RunCli(c.first);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(1, Lines(run.err)) << run.err;
        EXPECT_NE(std::string::npos, run.err.find(c.second)) << run.err;
        EXPECT_EQ(kUsage, run.out);
        EXPECT_EQ(2, run.status);
    }
    EXPECT_TRUE(device.Records().empty()) << "a usage error runs no test";
}

// A word that is not an option (an operand) is a usage error wherever it
// stands, and the whole command line is checked before any option takes
// effect: not even a log level given before it is sent.
struct OperandCase {
    // name labels the instance, args is the command line, and named is the quoted operand that the
    // one diagnostic line must contain.
    const char* name;
    std::vector<std::string> args;
    std::string named;  // how the diagnostic line quotes the operand
};

// Gives gtest the case's name to print in failure messages.
void PrintTo(const OperandCase& c, std::ostream* os) { *os << c.name; }

class Operand : public ::testing::TestWithParam<OperandCase> {};

TEST_P(Operand, IsAUsageErrorThatNamesItAndSendsNothing) {
    const OperandCase& c = GetParam();
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    const RunResult run = device.RunCli(c.args);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(1, Lines(run.err)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.named)) << run.err;
    EXPECT_EQ(kUsage, run.out);
    EXPECT_EQ(2, run.status);
    EXPECT_TRUE(device.Records().empty()) << "nothing may reach the device";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Operand,
    ::testing::Values(OperandCase{"AWordAlone", {"led"}, "'led'"},
                      OperandCase{"AfterATest", {"-l", "extra"}, "'extra'"},
                      OperandCase{"BeforeATest", {"extra", "-a"}, "'extra'"},
                      OperandCase{"AfterALogLevel", {"-s", "5", "extra"}, "'extra'"},
                      OperandCase{"BetweenALogLevelAndATest", {"-s5", "7", "-a"}, "'7'"},
                      OperandCase{"ALoneDash", {"-a", "-"}, "'-'"},
                      OperandCase{"AnOptionAfterDoubleDash", {"-s", "5", "--", "-a"}, "'-a'"},
                      OperandCase{"AfterHelp", {"-h", "extra"}, "'extra'"}),
    [](const ::testing::TestParamInfo<OperandCase>& info) { return std::string(info.param.name); });

TEST(CommandLine, SetLogLevelAsksTheSystemManagerFromAnEndpointNamedAfterTheProcess) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    auto cli = device.StartCli({"-s", "7"});
    ASSERT_TRUE(cli);
    // The process id is read before Wait, because the endpoint must be named "DiagnosticsCli_"
    // followed by that id.
    const pid_t pid = cli->Pid();
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ(0, cli->ExitStatus()) << cli->Stderr();
    EXPECT_EQ("", cli->Stdout());
    const auto records = device.Records();
    // A log-level request alone sends exactly one request to SystemManager, carries the level as
    // its only argument, and prints nothing.
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("DiagnosticsCli_" + std::to_string(pid), records[0].endpoint);
    EXPECT_EQ("SystemManager", records[0].service);
    EXPECT_EQ("SetLogLevel", records[0].op);
    EXPECT_EQ(std::vector<unsigned long>{7}, records[0].args);
}

TEST(CommandLine, ARefusedLogLevelExitsOne) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start({"refuse SetLogLevel"}));
    const RunResult run = device.RunCli({"--setloglevel", "7"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(1, run.status);
    // A refused level gives exit status 1, and exactly one SetLogLevel is recorded, with no retry
    // and no other operation.
    EXPECT_EQ(std::vector<std::string>{"SetLogLevel"}, Ops(device.Records()));
}

// Every -s is applied, in order, before the selected test runs; a refused
// level fails the run even when the test passes.
struct LevelWithTestCase {
    // script holds the simulator's start commands, and levelsSent holds the arguments of every
    // SetLogLevel in order. accelTested says whether DoDiagnostics must be the last operation, and
    // out and status give the expected standard output and exit status.
    const char* name;
    std::vector<std::string> script;
    std::vector<std::string> args;
    std::vector<Args> levelsSent;
    bool accelTested;
    std::string out;
    int status;
};

void PrintTo(const LevelWithTestCase& c, std::ostream* os) { *os << c.name; }

class LogLevelWithATest : public ::testing::TestWithParam<LevelWithTestCase> {};

TEST_P(LogLevelWithATest, AppliesEveryLevelInOrderThenRunsTheTest) {
    const LevelWithTestCase& c = GetParam();
    SimulatedDevice device;
    // Only failing cases expect errors in the log. A passing case with a logged error would then
    // be caught.
    if (c.status != 0) device.ExpectErrorsInLog();  // a refused level is logged as an error
    ASSERT_TRUE(device.Start(c.script));
    const RunResult run = device.RunCli(c.args);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.status, run.status) << run.err;
    const auto records = device.Records();
    std::vector<Args> levels;
    std::vector<std::string> ops = Ops(records);
    // Collects the arguments of each SetLogLevel in the order recorded, so both the count and the
    // order of levels are checked.
    for (const auto& record : records) {
        if (record.op == "SetLogLevel") levels.push_back(record.args);
    }
    EXPECT_EQ(c.levelsSent, levels);
    // DoDiagnostics must come last even when -a comes before -s, as in "LevelAfterTheTest".
    if (c.accelTested) {
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ("DoDiagnostics", ops.back()) << "the test runs after the levels";
    } else {
        EXPECT_EQ(0, std::count(ops.begin(), ops.end(), "DoDiagnostics"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, LogLevelWithATest,
    ::testing::Values(
        LevelWithTestCase{"LevelAfterTheTest", {}, {"-a", "-s", "5"}, {{5}}, true, "Accelerometer is OK!\n", 0},
        LevelWithTestCase{"LevelBeforeTheTest", {}, {"-s5", "-a"}, {{5}}, true, "Accelerometer is OK!\n", 0},
        LevelWithTestCase{"TwoLevels", {}, {"-s", "5", "-s", "6"}, {{5}, {6}}, false, "", 0},
        LevelWithTestCase{"RefusedLevelFailsAPassingTest",
                          {"refuse SetLogLevel 5"},
                          {"-s", "5", "-a", "-s", "6"},
                          {{5}, {6}},
                          true,
                          "Accelerometer is OK!\n",
                          1},
        LevelWithTestCase{"FailingTestWithAcceptedLevel",
                          {"accel fail"},
                          {"-s", "5", "-a"},
                          {{5}},
                          true,
                          "Accelerometer failed!\n",
                          1},
        LevelWithTestCase{"HelpAfterALevelStopsTheRun", {}, {"-s", "5", "-h", "-a"}, {{5}}, false, kUsage, 0},
        LevelWithTestCase{"HelpFirstSendsNothing", {}, {"-h", "-s", "5", "-a"}, {}, false, kUsage, 0},
        LevelWithTestCase{"UnknownOptionAfterALevelSendsNothing", {}, {"-s", "5", "-x", "-a"}, {}, false, kUsage, 2},
        LevelWithTestCase{"InvalidLevelAfterAValidOneSendsNeither", {}, {"-s", "5", "-s", "5x", "-a"}, {}, false, "",
                          2}),
    [](const ::testing::TestParamInfo<LevelWithTestCase>& info) { return std::string(info.param.name); });

TEST(CommandLine, InvalidLogLevelsAreQuotedOnStandardErrorAndNeverSent) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    // Each value is rejected, whether it has letters, trailing characters, a sign, too many
    // digits, is empty, has a leading space or is in hexadecimal. Its diagnostic quotes it in
    // single quotes, so the empty value shows as ''.
    for (const std::string& level : std::vector<std::string>{"abc", "12x", "-1", "99999999999", "", " 7", "0x10"}) {
        SCOPED_TRACE("level '" + level + "'");
        const RunResult run = device.RunCli({"-s", level});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(1, Lines(run.err));
        EXPECT_NE(std::string::npos, run.err.find("'" + level + "'")) << run.err;
        // Unlike an unknown option, a bad level prints no usage text.
        EXPECT_EQ("", run.out);
        EXPECT_EQ(2, run.status);
    }
    EXPECT_TRUE(device.Records().empty());
}

TEST(CommandLine, NoTestSelectedSendsNothingAndExitsZero) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    // With no options nothing is selected, so nothing is sent and the run succeeds silently.
    const RunResult run = device.RunCli({});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(device.Records().empty());
}

// No simulator: the runtime directory does not exist.
TEST(PlatformNotRunning, TestsAndLogLevelRequestsExitTwoWithTheCauseInTheLog) {
    // No simulator is started, and the runtime directory named in the environment does not exist.
    // The log file is set so the cause can also be found in the log.
    TempDir scratch;
    const std::string missing = scratch.Path() + "/missing";
    const std::string log = scratch.Path() + "/log.txt";
    ChildProcess::Options options;
    options.environment = {"VIVU_RUNTIME_DIR=" + missing, "VIVU_LOG_FILE=" + log};
    // Both a test (-a) and a log-level request (-s 7) must fail the same way: the
    // pre-initialisation failure lines on standard error, nothing on standard output, and status
    // 2.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-a"}, {"-s", "7"}}) {
        SCOPED_TRACE(args[0]);
        // argv is rebuilt on every pass, because insert appends to whatever command is already
        // there.
        options.argv = DiagnosticsCliCommand();
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        const RunResult run = testsupport::Run(options, Scaled(milliseconds(10000)));
        ASSERT_TRUE(run.finished);
        std::string cause = "platform not running, looked in " + missing;
        cause += "; start the platform, or the simulator: devicesim --runtime-dir ";
        cause += missing;
        EXPECT_EQ(PreInitFailureLines(cause), run.err);
        EXPECT_EQ("", run.out);
        EXPECT_EQ(2, run.status);
    }
    // The log is checked once, after both runs, for the cause that names the missing directory.
    EXPECT_NE(std::string::npos, ReadFile(log).find("platform not running, looked in " + missing))
        << ReadFile(log);
}

TEST(PlatformNotRunning, HelpStillWorks) {
    TempDir scratch;
    ChildProcess::Options options;
    options.argv = DiagnosticsCliCommand();
    options.argv.push_back("--help");
    // Help needs no platform: the usage text and status 0 come even though the runtime directory
    // is missing.
    options.environment = {"VIVU_RUNTIME_DIR=" + scratch.Path() + "/missing"};
    const RunResult run = testsupport::Run(options, Scaled(milliseconds(10000)));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(kUsage, run.out);
    EXPECT_EQ(0, run.status);
}

}  // namespace
