// The program's own entry, run in this process against the simulator on a
// thread: which test a command line selects, and the monitor branches'
// set-up failures that need seams (thread creation, an occupied endpoint
// name). Holds go through the sleep seam, so nothing waits them out.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "MicroSleep.h"
#include "ProcessState.h"
#include "SimulatedDevice.h"
#include "ThreadStart.h"
#include "VivuIpc.h"

// The program's entry, built under this name for the tests.
int DiagnosticsCliMain(int argc, char** argv);

using namespace testsupport;

namespace {

// Compared verbatim with captured stdout, so each must match the program's output character for
// character, newline included.
const std::string kEnabling = "EnableFrontPanelDiasnostics: enabling front panel diagnostic mode\n";
const std::string kDisabling = "DisableFrontPanelDiagnostics: disabling front panel diagnostic mode\n";

// Installed as the sleep seam, so holds of seconds return at once and a whole run takes no real
// time.
void SkipSleep(unsigned long) {}

// Set by RefuseToStart to the thread function the program tried to start; reset to nullptr in
// SetUp so a test sees only its own run.
void* (*startedFunction)(void*) = nullptr;

// Stands in for thread creation: records the function, starts nothing and returns EAGAIN, which
// the program reports using strerror's text.
int RefuseToStart(pthread_t*, void* (*function)(void*)) {
    startedFunction = function;
    return EAGAIN;
}

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

class DiagnosticsCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These flags and the two below belong to the program and are not declared here; its entry
        // runs many times in this one process, so each test starts them from false.
        ledTest = darkTest = brightnessTest = powerTest = accelTest = frontPanelTest = cameraTest = false;
        monitorSetupFailed = false;
        interruptRequested = false;
        startedFunction = nullptr;
        // The previous sleep function is kept so TearDown can put it back; tests may install other
        // seams after this.
        previousSleep = timing::SetSleepFunction(SkipSleep);
        ASSERT_TRUE(device.Start());
    }
    void TearDown() override {
        timing::SetSleepFunction(previousSleep);
        threads::SetStartFunction(nullptr);
        (void)signal(SIGINT, SIG_DFL);  // the monitor thread installs its handler
    }

    CliRun Run(const std::vector<std::string>& args) {
        std::vector<std::string> words{"DiagnosticsCli"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        // argv points into the strings of `words`, so `words` must outlive the call; the trailing
        // nullptr completes argv as main would receive it.
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        CliRun run;
        // Runs synchronously in this process; both captures stay active until it returns and are
        // read only afterwards.
        run.status = DiagnosticsCliMain(static_cast<int>(words.size()), argv.data());
        run.err = ::testing::internal::GetCapturedStderr();
        run.out = ::testing::internal::GetCapturedStdout();
        return run;
    }

    InProcessDevice device;
    // The process id keeps the name apart from other test processes; the program's endpoints must
    // start with it, and the monitor's is this name plus "_monitor".
    const std::string endpointName = "DiagnosticsCli_" + std::to_string(getpid());
    timing::SleepFunction previousSleep = nullptr;
};

struct Selection {
    const char* name;
    std::vector<std::string> args;
    sim::Operation setup;  // of the device, before the run
    std::vector<std::string> ops;    // what the device is asked, in order
};

void PrintTo(const Selection& selection, std::ostream* os) { *os << selection.name; }

class TestSelection : public DiagnosticsCliTest, public ::testing::WithParamInterface<Selection> {};

TEST_P(TestSelection, OnlyTheFirstSelectedTestInPrecedenceOrderRuns) {
    if (GetParam().setup) {
        // For example, PowerBeforeAccelerometer makes the device publish first, with the values
        // shown.
        ASSERT_TRUE(device.Sim().Apply(GetParam().setup));
    }
    const CliRun run = Run(GetParam().args);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(GetParam().ops, Ops(device.Records()));
    // rfind with position 0 only matches at the start, so this asserts that each request came from
    // an endpoint whose name begins with endpointName.
    for (const auto& record : device.Records()) EXPECT_EQ(0u, record.endpoint.rfind(endpointName, 0));
}

const std::vector<std::string> kLedOps{"SetDisplayMode", "SetCameraMode", "SetDisplayMode", "SetCameraMode"};

INSTANTIATE_TEST_SUITE_P(
    DiagnosticsCli, TestSelection,
    ::testing::Values(Selection{"LedBeforeDark", {"-d", "-l"}, nullptr, kLedOps},
                      Selection{"DarkBeforeBrightness", {"-b", "-d"}, nullptr, {"EnterDarkMode", "EnterDarkMode"}},
                      Selection{"BrightnessBeforePower",
                                {"-p", "-b"},
                                nullptr,
                                std::vector<std::string>(22, "SetBrightness")},
                      Selection{"PowerBeforeAccelerometer",
                                {"-a", "-p"},
                                [](sim::Device& d) { d.SetPublishing(sim::Publishing{true, 10}); },
                                {"Subscribe", "GetVoltages"}},
                      Selection{"AccelerometerBeforeFrontPanel", {"-f", "-c", "-a"}, nullptr, {"DoDiagnostics"}},
                      Selection{"LongOptionsToo", {"--dark", "--led"}, nullptr, kLedOps},
                      Selection{"NoneSelected", {}, nullptr, {}}),
    [](const ::testing::TestParamInfo<Selection>& info) { return std::string(info.param.name); });

struct MonitorCase {
    const char* name;
    std::vector<std::string> args;
    void* (*thread)(void*);
    const char* threadName;
};

void PrintTo(const MonitorCase& c, std::ostream* os) { *os << c.name; }

class MonitorSetupFailure : public DiagnosticsCliTest, public ::testing::WithParamInterface<MonitorCase> {};

TEST_P(MonitorSetupFailure, AThreadThatCannotStartIsReportedAndTheDiagnosticModeLeft) {
    threads::SetStartFunction(RefuseToStart);
    const CliRun run = Run(GetParam().args);
    // Shows that the program asked for the monitor thread expected in this case before the
    // refusal.
    EXPECT_EQ(GetParam().thread, startedFunction);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(kEnabling + kDisabling, run.out);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): strerror's text is the reference; no other thread calls it
    EXPECT_EQ("DiagnosticsCli: cannot start the monitor thread: " + std::string(std::strerror(EAGAIN)) + "\n",
              run.err);
    EXPECT_EQ((std::vector<std::string>{"EnableDiagMode", "DisableDiagMode"}), Ops(device.Records()));
}

TEST_P(MonitorSetupFailure, AMonitorEndpointThatCannotBeInitialisedIsReportedAndTheDiagnosticModeLeft) {
    // Holding the monitor's endpoint name beforehand makes the monitor thread's own initialisation
    // fail; the occupant keeps it until the test ends.
    VivuIpc occupant(endpointName + "_monitor");
    ASSERT_EQ(0, occupant.Init());
    const CliRun run = Run(GetParam().args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(kEnabling + kDisabling, run.out);
    EXPECT_EQ(std::string(GetParam().threadName) + ": Monitor thread failed to initialize endpoint\n", run.err);
    EXPECT_EQ((std::vector<std::string>{"EnableDiagMode", "DisableDiagMode"}), Ops(device.Records()));
}

INSTANTIATE_TEST_SUITE_P(
    DiagnosticsCli, MonitorSetupFailure,
    ::testing::Values(
        MonitorCase{"FrontPanel", {"-f"}, monitorFrontPanelKeyPressThread, "monitorFrontPanelKeyPressThread"},
        MonitorCase{"Camera", {"--camera"}, monitorCameraKeyPressThread, "monitorCameraKeyPressThread"},
        MonitorCase{"FrontPanelBeforeCamera",
                    {"-c", "-f"},
                    monitorFrontPanelKeyPressThread,
                    "monitorFrontPanelKeyPressThread"}),
    [](const ::testing::TestParamInfo<MonitorCase>& info) { return std::string(info.param.name); });

// The C++ library reports a failed allocation by throwing std::bad_alloc.
// Thrown here from the seams, it arrives as from an allocation inside the
// test after its first change: in the hold, or as the monitor thread starts.
void FailAllocationInTheHold(unsigned long /*microseconds*/) { throw std::bad_alloc(); }

// Throws in place of thread creation, after diagnostic mode has already been entered.
int FailAllocationAtThreadStart(pthread_t* /*thread*/, void* (* /*function*/)(void*)) { throw std::bad_alloc(); }

struct OutOfMemoryCase {
    const char* name;
    std::vector<std::string> args;
    bool inTheHold;  // else as the monitor thread starts
    std::vector<std::string> ops;
    std::vector<Args> sent;  // each request's arguments
    std::string out;
};

void PrintTo(const OutOfMemoryCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailure : public DiagnosticsCliTest, public ::testing::WithParamInterface<OutOfMemoryCase> {};

// The expected operations show that the restoring requests still follow the failure, without the
// steps the hold would have led into.
TEST_P(AllocationFailure, DuringATestIsReportedAndTheDevicePutBackAsTheTestsOwnEndWould) {
    const OutOfMemoryCase& c = GetParam();
    if (c.inTheHold) {
        timing::SetSleepFunction(FailAllocationInTheHold);
    } else {
        threads::SetStartFunction(FailAllocationAtThreadStart);
    }
    const CliRun run = Run(c.args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ("DiagnosticsCli: out of memory\n", run.err);
    EXPECT_EQ(c.ops, Ops(device.Records()));
    EXPECT_EQ(c.sent, ArgsOf(device.Records()));
}

INSTANTIATE_TEST_SUITE_P(
    DiagnosticsCli, AllocationFailure,
    ::testing::Values(
        OutOfMemoryCase{"LedTestMode", {"-l"}, true, kLedOps, {{11}, {0, 11}, {0}, {0, 0}}, ""},
        OutOfMemoryCase{"DarkMode", {"-d"}, true, {"EnterDarkMode", "EnterDarkMode"}, {{1}, {0}}, ""},
        OutOfMemoryCase{"Brightness", {"-b"}, true, {"SetBrightness", "SetBrightness"}, {{1, 0}, {1, 5}}, ""},
        OutOfMemoryCase{"DiagnosticMode",
                        {"-f"},
                        false,
                        {"EnableDiagMode", "DisableDiagMode"},
                        {{}, {}},
                        kEnabling + kDisabling}),
    [](const ::testing::TestParamInfo<OutOfMemoryCase>& info) { return std::string(info.param.name); });

}  // namespace
