// Signals against the real DiagnosticsCli: a storm of Ctrl-C during -f,
// every catchable ending signal during the timed tests' holds and during
// monitoring, a termination while nobody reads the program's output, and a
// monitor killed with SIGKILL (its sockets stay behind; later runs and the
// device must not mind).
// A closed standard output (SIGPIPE) is covered by ButtonMonitorTest.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "MonitorRun.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

bool IsSocket(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The program's command or monitor endpoint is still in the runtime directory.
bool HasEndpointSockets(const SimulatedDevice& device, pid_t pid) {
    const std::string endpoint = device.RuntimeDir() + "/DiagnosticsCli_" + std::to_string(pid);
    return IsSocket(endpoint) || IsSocket(endpoint + "_monitor");
}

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

// ---- a termination signal during a timed test's hold ----------------------------

struct HoldCase {
    const char* name;
    std::vector<std::string> args;
    std::size_t requestsBefore;   // signal once this many are recorded
    std::vector<Args> wholeTest;  // what a complete run asks, in order
    std::vector<Args> restore;    // what puts the device back
    long long holdMs;             // the hold the signal cuts short
};

struct SignalCase {
    const char* name;
    int signo;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

std::vector<Args> BrightnessSweep() {
    std::vector<Args> sweep{{1, 0}};
    for (unsigned long level = 1; level <= 10; ++level) sweep.push_back({1, level});
    for (unsigned long level = 10; level >= 1; --level) sweep.push_back({1, level});
    sweep.push_back({1, 5});
    return sweep;
}

const HoldCase kHolds[] = {
    // LED test mode: display mode 11, camera 0 mode 11; back to mode 0.
    {"Led", {"-l"}, 2, {{11}, {0, 11}, {0}, {0, 0}}, {{0}, {0, 0}}, 5000},
    {"Dark", {"-d"}, 1, {{1}, {0}}, {{0}}, 3000},
    // Part way up the sweep; back to the default level.
    {"Brightness", {"-b"}, 5, BrightnessSweep(), {{1, 5}}, 13000},
};
const SignalCase kTerminationSignals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
// The other catchable signals whose default action ends a process.
const SignalCase kOtherEndingSignals[] = {{"SIGQUIT", SIGQUIT},   {"SIGALRM", SIGALRM}, {"SIGUSR1", SIGUSR1},
                                          {"SIGUSR2", SIGUSR2},   {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ},
                                          {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}};

std::vector<SignalCase> EveryEndingSignal() {
    std::vector<SignalCase> every(std::begin(kTerminationSignals), std::end(kTerminationSignals));
    every.insert(every.end(), std::begin(kOtherEndingSignals), std::end(kOtherEndingSignals));
    return every;
}

// What the program wrote on stderr: under qemu-user the emulator adds a line
// of its own when a signal's default action dumps core.
std::string ProgramStderr(const std::string& err) {
    const std::string notice = "qemu: uncaught target signal ";
    std::string own;
    for (const std::string& line : SplitLines(err)) {
        if (line.compare(0, notice.size(), notice) != 0) own += line + "\n";
    }
    return own;
}

// SIGQUIT, SIGXCPU and SIGXFSZ dump core by default: not in the test's directory.
void NoCoreDumps() {
    const rlimit none{0, 0};
    ASSERT_EQ(0, setrlimit(RLIMIT_CORE, &none));
}

class SignalDuringAHold : public ::testing::TestWithParam<std::tuple<HoldCase, SignalCase>> {};

TEST_P(SignalDuringAHold, CutsItShortPutsTheDeviceBackAndEndsByTheSameSignal) {
    const HoldCase& hold = std::get<0>(GetParam());
    const int signo = std::get<1>(GetParam()).signo;
    NoCoreDumps();
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    auto cli = device.StartCli(hold.args);
    ASSERT_TRUE(cli);
    ASSERT_TRUE(device.WaitForRecords(
        [&](const std::vector<RecordLine>& records) { return records.size() >= hold.requestsBefore; },
        Scaled(milliseconds(10000))));
    ASSERT_TRUE(cli->Signal(signo));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ(128 + signo, cli->ExitStatus()) << "a shell or timeout(1) must see the signal";
    EXPECT_EQ("", cli->Stdout());
    EXPECT_EQ("", ProgramStderr(cli->Stderr()));

    const auto records = device.Records();
    const auto asked = ArgsOf(records);
    ASSERT_GE(asked.size(), hold.requestsBefore + hold.restore.size());
    const std::size_t changed = asked.size() - hold.restore.size();
    EXPECT_EQ(std::vector<Args>(hold.wholeTest.begin(), hold.wholeTest.begin() + changed),
              std::vector<Args>(asked.begin(), asked.begin() + changed));
    EXPECT_EQ(hold.restore, std::vector<Args>(asked.begin() + changed, asked.end())) << "the device is put back";
    EXPECT_LT(records.back().ms - records.front().ms, hold.holdMs) << "the hold was sat out";
    EXPECT_FALSE(HasEndpointSockets(device, cli->Pid()));
}

INSTANTIATE_TEST_SUITE_P(Fault, SignalDuringAHold,
                         ::testing::Combine(::testing::ValuesIn(kHolds), ::testing::ValuesIn(EveryEndingSignal())),
                         [](const ::testing::TestParamInfo<SignalDuringAHold::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST(SignalDuringAHold, MoreSignalsWhileTheDeviceIsPutBackDoNotCutThatShort) {
    SimulatedDevice device;
    // Each request takes 300 ms to answer; signals keep coming. They are all
    // SIGTERM: of two different signals pending at once the kernel delivers
    // the lower-numbered first, so "the first" would not be well defined.
    ASSERT_TRUE(device.Start({"delay EnterDarkMode 300"}));
    auto cli = device.StartCli({"-d"});
    ASSERT_TRUE(cli);
    ASSERT_TRUE(WaitForOps(device, "EnterDarkMode", 1));
    ASSERT_TRUE(cli->Signal(SIGTERM));
    const auto nothing = [](const std::string&, const std::string&) { return false; };
    const auto deadline = std::chrono::steady_clock::now() + Scaled(milliseconds(10000));
    while (!cli->OutputClosed() && std::chrono::steady_clock::now() < deadline) {
        cli->Signal(SIGTERM);
        cli->WaitFor(nothing, milliseconds(5));
    }
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ(128 + SIGTERM, cli->ExitStatus());
    EXPECT_EQ((std::vector<Args>{{1}, {0}}), ArgsOf(device.Records()));
    EXPECT_EQ("0", device.Records().back().reply) << "the leave request was answered, not abandoned";
}

TEST(SignalDuringSampling, EndsThePowerTestAtOnceWithoutAReportAndByTheSameSignal) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start({"publish never"}));  // the cycles would take 8 s
    auto cli = device.StartCli({"-p"});
    ASSERT_TRUE(cli);
    ASSERT_TRUE(WaitForOps(device, "GetVoltages", 1));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(cli->Signal(SIGTERM));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(milliseconds(6000))) << "sat out the cycles";
    EXPECT_EQ(128 + SIGTERM, cli->ExitStatus());
    EXPECT_EQ("", cli->Stdout());
    EXPECT_EQ("", cli->Stderr());
    EXPECT_FALSE(HasEndpointSockets(device, cli->Pid()));
}

// ---- a termination signal under -f and -c ----------------------------------------

class SignalDuringMonitoring : public ::testing::TestWithParam<std::tuple<std::string, SignalCase>> {};

TEST_P(SignalDuringMonitoring, EndsItAsCtrlCDoes) {
    const std::string& option = std::get<0>(GetParam());
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, option);
    ASSERT_TRUE(cli);
    ASSERT_TRUE(cli->Signal(std::get<1>(GetParam()).signo));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ(0, cli->ExitStatus());
    EXPECT_EQ(EnablingLine() + DisablingLine(), cli->Stdout());
    EXPECT_EQ("", cli->Stderr());
    EXPECT_EQ((std::vector<std::string>{"EnableDiagMode", "Subscribe", "DisableDiagMode"}), Ops(device.Records()));
    EXPECT_FALSE(HasEndpointSockets(device, cli->Pid()));
}

INSTANTIATE_TEST_SUITE_P(Fault, SignalDuringMonitoring,
                         ::testing::Combine(::testing::Values("-f", "-c"), ::testing::ValuesIn(kTerminationSignals)),
                         [](const ::testing::TestParamInfo<SignalDuringMonitoring::ParamType>& info) {
                             return std::string(std::get<0>(info.param) == "-f" ? "Front" : "Camera") + "_" +
                                    std::get<1>(info.param).name;
                         });

class OtherSignalDuringMonitoring : public ::testing::TestWithParam<std::tuple<std::string, SignalCase>> {};

TEST_P(OtherSignalDuringMonitoring, LeavesTheModeThenEndsTheRunByThatSignal) {
    const int signo = std::get<1>(GetParam()).signo;
    NoCoreDumps();
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, std::get<0>(GetParam()));
    ASSERT_TRUE(cli);
    ASSERT_TRUE(cli->Signal(signo));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ(128 + signo, cli->ExitStatus());
    EXPECT_EQ(EnablingLine() + DisablingLine(), cli->Stdout());
    EXPECT_EQ("", ProgramStderr(cli->Stderr()));
    EXPECT_EQ((std::vector<std::string>{"EnableDiagMode", "Subscribe", "DisableDiagMode"}), Ops(device.Records()));
    EXPECT_EQ("0", device.Records().back().reply);
    EXPECT_FALSE(HasEndpointSockets(device, cli->Pid()));
}

INSTANTIATE_TEST_SUITE_P(Fault, OtherSignalDuringMonitoring,
                         ::testing::Combine(::testing::Values("-f", "-c"), ::testing::ValuesIn(kOtherEndingSignals)),
                         [](const ::testing::TestParamInfo<OtherSignalDuringMonitoring::ParamType>& info) {
                             return std::string(std::get<0>(info.param) == "-f" ? "Front" : "Camera") + "_" +
                                    std::get<1>(info.param).name;
                         });

// ---- a reader that stopped reading ------------------------------------------------

struct StalledCase {
    const char* name;
    std::vector<std::string> environment;
    std::string flood;  // what fills the stream nobody reads
};

void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class StalledReader : public ::testing::TestWithParam<StalledCase> {};

// Nothing reads the program's output while 20,000 lines wait for it; a
// termination signal must still end the run, with the mode left, within the
// request limit (no write may hold the signal off).
TEST_P(StalledReader, CannotHoldOffATerminationTheModeIsLeftAtOnce) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    ChildProcess::Options options = device.CliOptions({"-f"});
    options.environment.insert(options.environment.end(), GetParam().environment.begin(),
                               GetParam().environment.end());
    auto cli = ChildProcess::Spawn(options);
    ASSERT_TRUE(cli);
    ASSERT_TRUE(cli->WaitForStdout(EnablingLine(), Scaled(milliseconds(10000))));
    ASSERT_TRUE(WaitForMonitorSubscriptions(device, 1));
    ASSERT_TRUE(device.Command(GetParam().flood));
    // From here on the test reads nothing until the mode is left.
    ASSERT_TRUE(cli->Signal(SIGTERM));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForOps(device, "DisableDiagMode", 1)) << "the run hangs in a write";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(milliseconds(5000)));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ("0", device.Records().back().reply);
    EXPECT_FALSE(HasEndpointSockets(device, cli->Pid()));
}

INSTANTIATE_TEST_SUITE_P(
    Fault, StalledReader,
    ::testing::Values(StalledCase{"StandardOutput", {}, "front Menu up ticks 1 burst 20000"},
                      // Each bad message is a stderr line and a log record mirrored there.
                      StalledCase{"StandardErrorWithTheLogMirror", {"VIVU_LOG_FILE=-"},
                                  "malformed UserInputHal unsubscribed burst 20000"}),
    [](const ::testing::TestParamInfo<StalledCase>& info) { return std::string(info.param.name); });

// timeout(1) and service managers may stop the program at any moment, also
// while it starts: whenever the mode was entered, it is left, and no run
// leaves its sockets behind.
TEST(SignalDuringMonitoring, AtAnyMomentOfStartUpNeverLeavesTheModeOnOrASocketBehind) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    std::vector<pid_t> pids;
    for (int round = 0; round < 20; ++round) {
        auto cli = device.StartCli({"-f"});
        ASSERT_TRUE(cli);
        // Half the runs are stopped as soon as they exist, half once monitoring.
        if (round % 2 == 1) {
            ASSERT_TRUE(WaitForMonitorSubscriptions(device, round / 2 + 1));
        }
        ASSERT_TRUE(cli->Signal(SIGTERM));
        ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
        EXPECT_TRUE(cli->ExitStatus() == 0 || cli->ExitStatus() == 128 + SIGTERM) << cli->ExitStatus();
        EXPECT_FALSE(HasEndpointSockets(device, cli->Pid())) << "round " << round;
        pids.push_back(cli->Pid());
    }
    const auto records = device.Records();
    for (pid_t pid : pids) {
        const std::string endpoint = "DiagnosticsCli_" + std::to_string(pid);
        const auto count = [&](const std::string& op) {
            return std::count_if(records.begin(), records.end(),
                                 [&](const RecordLine& r) { return r.endpoint == endpoint && r.op == op; });
        };
        EXPECT_EQ(count("EnableDiagMode"), count("DisableDiagMode")) << endpoint;
    }
}

// ---- SIGKILL -------------------------------------------------------------------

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
