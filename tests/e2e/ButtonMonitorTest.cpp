// DiagnosticsCli -f / -c against the simulated device: button events are
// reported live until Ctrl-C. Events are typed only once the record shows
// the monitor endpoint's subscription. The presses and their lines are the
// table the board tests play on boardhal too (PressTable.h).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "MonitorRun.h"
#include "PressTable.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

// The lines the monitor prints before its first report and after its last; each test builds its
// expected standard output by placing the event lines between kEnabling and kDisabling.
const std::string& kEnabling = EnablingLine();
const std::string& kDisabling = DisablingLine();
const std::string& kReceiveError = ReceiveErrorLine();

// Ctrl-C, then the time until the program has ended.
milliseconds TimedInterrupt(ChildProcess& cli) {
    // The steady clock is read on both sides of Interrupt, so a change to the wall clock during
    // the run cannot shorten or lengthen the measured stop time.
    const auto start = std::chrono::steady_clock::now();
    Interrupt(cli);
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// One monitor case: the option given to the program, the simulator commands played in order, the
// exact text expected between the enabling and disabling lines, and the arguments the recorded
// Subscribe must carry.
struct EventCase {
    std::string name;
    std::string option;
    std::vector<std::string> events;  // simulator lines
    std::string lines;                // what they print
    std::vector<unsigned long> subscription;
};

// Gives gtest the case's name to print in failure messages.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class ButtonMonitor : public ::testing::TestWithParam<EventCase> {};

TEST_P(ButtonMonitor, ReportsEachEventThenLeavesTheDiagnosticModePromptlyOnCtrlC) {
    const EventCase& c = GetParam();
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, c.option);
    ASSERT_TRUE(cli);
    for (const std::string& event : c.events) ASSERT_TRUE(device.Command(event));
    // The stop is timed only after every expected line has arrived, so the 2 s bound measures
    // leaving the mode and not event delivery.
    EXPECT_TRUE(cli->WaitForStdout(c.lines, Scaled(milliseconds(10000)))) << cli->Stdout();
    const milliseconds stopping = TimedInterrupt(*cli);
    // Both sides go through Scaled, so a run with a larger time factor raises the bound by the
    // same factor.
    EXPECT_LT(stopping.count(), Scaled(milliseconds(2000)).count())
        << "ms from Ctrl-C to the end; a receive timeout is 5 s, Ctrl-C must cut it short";
    EXPECT_EQ(kEnabling + c.lines + kDisabling, cli->Stdout());
    EXPECT_EQ("", cli->Stderr());
    EXPECT_EQ(0, cli->ExitStatus());
    const auto records = device.Records();
    EXPECT_EQ((std::vector<std::string>{"EnableDiagMode", "Subscribe", "DisableDiagMode"}), Ops(records));
    // The subscription is checked only when exactly three operations were recorded, which keeps
    // records[1] in range and makes it the Subscribe.
    if (records.size() == 3) {
        EXPECT_EQ(c.subscription, records[1].args);
        EXPECT_TRUE(IsMonitorEndpoint(records[1])) << records[1].endpoint;
    }
}

// "-f" selects the front panel input and every other option selects the camera input, so the
// "--camera" case passes "-c" to get the camera subscription.
std::vector<unsigned long> SubscriptionOf(const std::string& option) {
    return SubscribeArgs(option == "-f" ? protocol::kFrontPanelInput : protocol::kCameraButtonInput);
}

// The presses of the table shared with the board tests, as simulator
// commands, and what only the simulator sends.
std::vector<EventCase> MonitorCases() {
    // Each press in the shared table becomes one simulator command per press index, and the case
    // keeps the table's expected lines.
    std::vector<EventCase> cases;
    for (const PressCase& press : PressCases()) {
        EventCase c{press.name, press.option, {}, press.lines, SubscriptionOf(press.option)};
        for (std::size_t i = 0; i < press.presses.size(); ++i) c.events.push_back(SimulatorCommand(press.presses, i));
        cases.push_back(c);
    }
    // Commands marked "sw" must print fromHardware(NO), and a release with ticks 3 adds ticks(3)
    // to its line.
    cases.push_back(EventCase{"SoftwarePress",
                              "-f",
                              {"front Menu down sw", "front Menu up sw ticks 3"},
                              "Button(Menu), fromHardware(NO), State(Down)\n"
                              "Button(Menu), fromHardware(NO), State(Up), ticks(3)\n",
                              SubscriptionOf("-f")});
    cases.push_back(EventCase{"CameraOptionInFull",
                              "--camera",
                              {"camera Front Snapshot down"},
                              "Camera(Front), Button(Snapshot), State(Down)\n",
                              SubscriptionOf("-c")});
    // With no events the program still subscribes and then leaves the mode, and it prints only the
    // two framing lines.
    cases.push_back(EventCase{"NoEvents", "-f", {}, "", SubscriptionOf("-f")});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Monitor, ButtonMonitor, ::testing::ValuesIn(MonitorCases()),
                         [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.name; });

TEST(ButtonMonitor, CtrlCWhileTheDiagnosticModeIsBeingEnteredStillLeavesIt) {
    SimulatedDevice device;
    // Long enough to interrupt it, short of the 3 s request bound whatever
    // the time factor: a request that times out fails the run.
    ASSERT_TRUE(device.Start({"delay EnableDiagMode 1500"}));
    auto cli = device.StartCli({"-f"});
    ASSERT_TRUE(cli);
    // The line comes just before the (delayed) request.
    ASSERT_TRUE(cli->WaitForStdout(kEnabling, Scaled(milliseconds(10000))));
    // The enabling line has already been printed and the request is still delayed, so Ctrl-C lands
    // inside the request.
    Interrupt(*cli);
    EXPECT_EQ(kEnabling + kDisabling, cli->Stdout());
    EXPECT_EQ(0, cli->ExitStatus());
    const auto ops = Ops(device.Records());
    ASSERT_FALSE(ops.empty());
    // Only the last operation is pinned, because the interrupt may come before or after the
    // delayed EnableDiagMode is recorded.
    EXPECT_EQ("DisableDiagMode", ops.back());
}

TEST(ButtonMonitorFailure, ARefusedSubscriptionIsReportedThenSilenceUntilCtrlCAndExitOne) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start({"refuse Subscribe"}));
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    // A newline on standard error means the refusal line is complete before the press is sent. The
    // press must then print nothing.
    EXPECT_TRUE(cli->WaitForStderr("\n", Scaled(milliseconds(10000))));
    ASSERT_TRUE(device.Command("front Menu up ticks 1"));
    Interrupt(*cli);
    EXPECT_EQ("monitorFrontPanelKeyPressThread: Subscribe to UserInputHAL front panel event failed\n", cli->Stderr());
    EXPECT_EQ(kEnabling + kDisabling, cli->Stdout());
    EXPECT_EQ(1, cli->ExitStatus());
}

TEST(ButtonMonitorLoad, ABurstOfTenThousandEventsIsReportedCompletelyAndInOrder) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    const int kBursts = 4;
    const int kPerBurst = 2500;
    // Each burst uses its own ticks value, so a reordering between bursts changes the output. Four
    // bursts of 2500 make 10000 report lines.
    for (int ticks = 1; ticks <= kBursts; ++ticks) {
        ASSERT_TRUE(
            device.Command("front Power up ticks " + std::to_string(ticks) + " burst " + std::to_string(kPerBurst)));
    }
    const std::size_t kLines = static_cast<std::size_t>(kBursts) * kPerBurst;
    const auto allLines = [&](const std::string& out, const std::string&) {
        // The enabling line adds one more newline, so the wait ends at 10001 lines. The second
        // argument, standard error, is ignored.
        return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= kLines + 1;
    };
    EXPECT_TRUE(cli->WaitFor(allLines, Scaled(milliseconds(60000))));
    Interrupt(*cli);
    EXPECT_EQ(0, cli->ExitStatus());
    EXPECT_EQ("", cli->Stderr());

    std::string expected = kEnabling;
    for (int ticks = 1; ticks <= kBursts; ++ticks) {
        const std::string line = "Button(Power), fromHardware(YES), State(Up), ticks(" + std::to_string(ticks) + ")\n";
        for (int n = 0; n < kPerBurst; ++n) expected += line;
    }
    expected += kDisabling;
    // A boolean comparison avoids a diff of some 10000 lines; the failure message gives only the
    // number of lines received.
    EXPECT_TRUE(expected == cli->Stdout()) << "events lost or out of order; got "
                                           << std::count(cli->Stdout().begin(), cli->Stdout().end(), '\n') << " lines";
}

TEST(ButtonMonitorRecovery, EventsAfterAUserInputServiceRestartAreStillReported) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    // The simulator restart makes the program log an error, which ExpectErrorsInLog allows. The
    // press is sent only after a second monitor subscription is recorded.
    ASSERT_TRUE(device.Command("restart UserInputHal 300"));
    ASSERT_TRUE(WaitForMonitorSubscriptions(device, 2)) << "the subscription was not renewed";
    ASSERT_TRUE(device.Command("front Select up ticks 5"));
    const std::string line = "Button(Select), fromHardware(YES), State(Up), ticks(5)\n";
    EXPECT_TRUE(cli->WaitForStdout(line, Scaled(milliseconds(10000)))) << cli->Stderr();
    Interrupt(*cli);
    EXPECT_EQ(kEnabling + line + kDisabling, cli->Stdout());
    // The lost connection must appear on standard error exactly once, and the exit status stays
    // zero.
    EXPECT_EQ(kReceiveError, cli->Stderr()) << "the loss is reported once";
    EXPECT_EQ(0, cli->ExitStatus());
}

TEST(ButtonMonitorRecovery, AReaderThatGoesAwayEndsMonitoringAndTheDiagnosticModeIsLeft) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    // With standard output closed, the report for the next press cannot be written. The program
    // must then end with status 1 and leave the diagnostic mode.
    cli->CloseStdout();  // like `DiagnosticsCli -f | head -1` after its line
    ASSERT_TRUE(device.Command("front Menu up ticks 1"));
    EXPECT_TRUE(cli->Wait(Scaled(milliseconds(10000)))) << "the monitor kept running with nobody reading";
    EXPECT_EQ(1, cli->ExitStatus()) << "reports were lost";
    const auto ops = Ops(device.Records());
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ("DisableDiagMode", ops.back());
}

}  // namespace
