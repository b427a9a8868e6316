// Signals against the real DiagnosticsCli: a storm of Ctrl-C during -f,
// Ctrl-C during the timed tests' holds, and a monitor killed with SIGKILL
// (its sockets stay behind; later runs and the device must not mind).
// A closed standard output (SIGPIPE) is covered by ButtonMonitorTest.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "MonitorRun.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {


// ---- many Ctrl-C -----------------------------------------------------------

struct StormCase {
    const char* name;
    std::vector<std::string> script;
    bool untilTheModeIsLeft;  // keep interrupting until DisableDiagMode is recorded
};

void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }

class CtrlCStorm : public ::testing::TestWithParam<StormCase> {};

TEST_P(CtrlCStorm, LeavesTheDiagnosticModeExactlyOnceAndExitsZero) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start(GetParam().script));
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    // Interrupts sent back to back merge into one pending signal; a short
    // read of its output between them lets each one arrive on its own. A
    // process that has ended takes them as a zombie until it is reaped.
    const auto nothing = [](const std::string&, const std::string&) { return false; };
    for (int n = 0; n < 100; ++n) {
        cli->Signal(SIGINT);
        cli->WaitFor(nothing, milliseconds(1));
    }
    if (GetParam().untilTheModeIsLeft) {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(milliseconds(10000));
        while (CountOps(device.Records(), "DisableDiagMode") == 0 && std::chrono::steady_clock::now() < deadline) {
            cli->Signal(SIGINT);
            cli->WaitFor(nothing, milliseconds(1));
        }
    }
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ(EnablingLine() + DisablingLine(), cli->Stdout());
    EXPECT_EQ("", cli->Stderr());
    EXPECT_EQ(0, cli->ExitStatus()) << "128+2: killed by one of the interrupts";
    EXPECT_EQ((std::vector<std::string>{"EnableDiagMode", "Subscribe", "DisableDiagMode"}), Ops(device.Records()));
}

INSTANTIATE_TEST_SUITE_P(
    Fault, CtrlCStorm,
    ::testing::Values(StormCase{"WhileMonitoring", {}, false},
                      StormCase{"WhileTheModeIsBeingLeft", {"delay DisableDiagMode 1000"}, true}),
    [](const ::testing::TestParamInfo<StormCase>& info) { return std::string(info.param.name); });

// ---- Ctrl-C during a timed test's hold ---------------------------------------

struct HoldCase {
    const char* name;
    std::vector<std::string> args;
    std::size_t requestsBefore;     // Ctrl-C once this many are recorded
    std::vector<Args> wholeTest;    // what a complete run asks, in order
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class CtrlCDuringAHold : public ::testing::TestWithParam<HoldCase> {};

// Documents the behaviour: no handler, so the default action ends the
// program at once and the device keeps the state of that moment.
TEST_P(CtrlCDuringAHold, EndsTheProgramAtOnceAndLeavesTheDeviceAsItWas) {
    const HoldCase& c = GetParam();
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    auto cli = device.StartCli(c.args);
    ASSERT_TRUE(cli);
    ASSERT_TRUE(device.WaitForRecords(
        [&](const std::vector<RecordLine>& records) { return records.size() >= c.requestsBefore; },
        Scaled(milliseconds(10000))));
    ASSERT_TRUE(Interrupt(*cli));
    EXPECT_EQ(128 + SIGINT, cli->ExitStatus());
    EXPECT_EQ("", cli->Stdout());
    EXPECT_EQ("", cli->Stderr());
    const auto asked = ArgsOf(device.Records());
    ASSERT_GE(asked.size(), c.requestsBefore);
    ASSERT_LT(asked.size(), c.wholeTest.size()) << "the test ran to its end";
    EXPECT_EQ(std::vector<Args>(c.wholeTest.begin(), c.wholeTest.begin() + asked.size()), asked)
        << "the device is left in the state of the last request";
}

std::vector<Args> BrightnessSweep() {
    std::vector<Args> sweep{{1, 0}};
    for (unsigned long level = 1; level <= 10; ++level) sweep.push_back({1, level});
    for (unsigned long level = 10; level >= 1; --level) sweep.push_back({1, level});
    sweep.push_back({1, 5});
    return sweep;
}

INSTANTIATE_TEST_SUITE_P(
    Fault, CtrlCDuringAHold,
    ::testing::Values(
        // LED test mode stays on: display mode 11, camera 0 mode 11.
        HoldCase{"LedTestModeStaysOn", {"-l"}, 2, {{11}, {0, 11}, {0}, {0, 0}}},
        HoldCase{"DarkModeStaysOn", {"-d"}, 1, {{1}, {0}}},
        // The front panel stays at the level of the last step.
        HoldCase{"BrightnessStaysPartWay", {"-b"}, 5, BrightnessSweep()}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

// ---- SIGKILL -------------------------------------------------------------------

bool IsSocket(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

TEST(KilledMonitor, LeavesItsSocketsAndTheDiagnosticModeBehindButLaterRunsWork) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    auto killed = StartMonitor(device, "-f");
    ASSERT_TRUE(killed);
    const std::string endpoint = device.RuntimeDir() + "/DiagnosticsCli_" + std::to_string(killed->Pid());
    ASSERT_TRUE(killed->Signal(SIGKILL));
    ASSERT_TRUE(killed->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ(128 + SIGKILL, killed->ExitStatus());
    EXPECT_TRUE(IsSocket(endpoint)) << "stale endpoint socket";
    EXPECT_TRUE(IsSocket(endpoint + "_monitor")) << "stale monitor socket";
    EXPECT_EQ((std::vector<std::string>{"EnableDiagMode", "Subscribe"}), Ops(device.Records()))
        << "nothing left the diagnostic mode";
    ASSERT_TRUE(device.Command("front Menu up ticks 1"));  // to the dead subscriber

    const RunResult accel = device.RunCli({"-a"});
    EXPECT_EQ("Accelerometer is OK!\n", accel.out);
    EXPECT_EQ(0, accel.status);
    auto monitor = StartMonitor(device, "-f", 1);
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(device.Command("front Menu up ticks 2"));
    const std::string line = "Button(Menu), fromHardware(YES), State(Up), ticks(2)\n";
    EXPECT_TRUE(monitor->WaitForStdout(line, Scaled(milliseconds(10000))));
    Interrupt(*monitor);
    EXPECT_EQ(EnablingLine() + line + DisablingLine(), monitor->Stdout());
    EXPECT_EQ(0, monitor->ExitStatus());
    EXPECT_TRUE(device.Stop()) << "the device survived";
}

}  // namespace
