// Bad messages from a service to a -f monitor, against the real
// DiagnosticsCli: malformed, truncated, oversized, unknown and unsubscribed
// records, alone and as a flood. Each is one error line on standard error;
// the good events around them are still reported, in order; Ctrl-C still
// ends the run with status 0. One bad message ends -p.
#include <gtest/gtest.h>

#include <string>

#include "MonitorRun.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

// Builds the line the monitor prints when the Menu button is released with the given ticks:
// MenuLine(2) ends in "ticks(2)\n". Tests build the whole expected stdout by joining such lines
// between EnablingLine() and DisablingLine().
std::string MenuLine(int ticks) {
    return "Button(Menu), fromHardware(YES), State(Up), ticks(" + std::to_string(ticks) + ")\n";
}

struct BadMessageCase {
    const char* name;
    // Passed to the simulator after "malformed UserInputHal ", so it picks which kind of bad
    // record is sent.
    std::string kind;    // the simulator's word for it
    // A substring that must appear exactly once in the device log, so one bad message gives one
    // drop.
    std::string logged;  // what the log says about it
};

void PrintTo(const BadMessageCase& c, std::ostream* os) { *os << c.name; }

class BadMessageToAMonitor : public ::testing::TestWithParam<BadMessageCase> {};

// One bad message is sent between two good events, ticks 1 and ticks 2. Once the second event is
// printed and something is on stderr, the run is interrupted. Stdout must hold both events in
// order, stderr exactly one receive error line, and the status must be 0.
TEST_P(BadMessageToAMonitor, IsOneErrorLineAndTheEventsAroundItArriveInOrder) {
    const BadMessageCase& c = GetParam();
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(device.Command("front Menu up ticks 1"));
    ASSERT_TRUE(device.Command("malformed UserInputHal " + c.kind));
    ASSERT_TRUE(device.Command("front Menu up ticks 2"));
    EXPECT_TRUE(cli->WaitFor(
        [](const std::string& out, const std::string& err) {
            // The wait needs both the second event and some stderr text, so Interrupt does not cut
            // the run before either has reached the pipes.
            return out.find(MenuLine(2)) != std::string::npos && !err.empty();
        },
        Scaled(milliseconds(10000))));
    Interrupt(*cli);
    EXPECT_EQ(EnablingLine() + MenuLine(1) + MenuLine(2) + DisablingLine(), cli->Stdout());
    EXPECT_EQ(ReceiveErrorLine(), cli->Stderr());
    EXPECT_EQ(0, cli->ExitStatus());
    EXPECT_EQ(1u, Occurrences(device.Log(), c.logged)) << device.Log();
    // The last request is the leave, so the bad message did not stop the run from leaving the
    // diagnostic mode.
    EXPECT_EQ("DisableDiagMode", Ops(device.Records()).back());
}

INSTANTIATE_TEST_SUITE_P(
    Fault, BadMessageToAMonitor,
    ::testing::Values(
        BadMessageCase{"TruncatedHeader", "short", "dropped malformed message from UserInputHal: short message"},
        BadMessageCase{"BadMagic", "badmagic", "dropped malformed message from UserInputHal: bad magic or version"},
        BadMessageCase{"UnknownType", "unknown", "dropped malformed message from UserInputHal: unknown message type"},
        BadMessageCase{"Oversized", "oversized", "dropped oversized message ("},
        BadMessageCase{"Unsubscribed", "unsubscribed", "dropped message for unsubscribed group 99 item 0x9999"},
        BadMessageCase{"TruncatedPayload", "badsize", "with 3 payload bytes, expected"}),
    [](const ::testing::TestParamInfo<BadMessageCase>& info) { return std::string(info.param.name); });

TEST(BadMessageFlood, AThousandBadMessagesGiveAThousandErrorLinesAndNoEventIsLost) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    const std::size_t kBad = 1000;
    // Fifty good events, then a thousand short records, then fifty more; only the count of each
    // kind and their order are checked.
    ASSERT_TRUE(device.Command("front Menu up ticks 1 burst 50"));
    ASSERT_TRUE(device.Command("malformed UserInputHal short burst " + std::to_string(kBad)));
    ASSERT_TRUE(device.Command("front Menu up ticks 2 burst 50"));
    EXPECT_TRUE(cli->WaitFor(
        [&](const std::string& out, const std::string& err) {
            // The error count is ">= kBad" only so the wait can end. The exact count is checked
            // after the run.
            return Occurrences(out, MenuLine(2)) == 50 && Occurrences(err, ReceiveErrorLine()) >= kBad;
        },
        Scaled(milliseconds(30000))))
        << Occurrences(cli->Stderr(), ReceiveErrorLine()) << " error lines";
    Interrupt(*cli);
    std::string expected = EnablingLine();
    for (int n = 0; n < 50; ++n) expected += MenuLine(1);
    for (int n = 0; n < 50; ++n) expected += MenuLine(2);
    // Compares the whole stdout at once, so any lost or reordered event fails the test and the
    // full output is printed.
    EXPECT_TRUE(expected + DisablingLine() == cli->Stdout()) << "events lost or out of order:\n" << cli->Stdout();
    EXPECT_EQ(kBad, Occurrences(cli->Stderr(), ReceiveErrorLine()));
    // The length of stderr must be exactly kBad times the error line's length, so no other text,
    // not even a partial line, was written there.
    EXPECT_EQ(kBad * ReceiveErrorLine().size(), cli->Stderr().size()) << "nothing else on standard error";
    EXPECT_EQ(0, cli->ExitStatus());
    EXPECT_EQ("DisableDiagMode", Ops(device.Records()).back());
}

TEST(BadMessageToThePowerTest, EndsTheSamplingWithOneErrorLineAndNoReport) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start());
    auto cli = device.StartCli({"-p"});
    ASSERT_TRUE(cli);
    // The bad record is sent only after the first GetVoltages is recorded, so it reaches a
    // sampling already under way.
    ASSERT_TRUE(WaitForOps(device, "GetVoltages", 1));
    ASSERT_TRUE(device.Command("malformed PowerHal badsize"));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(15000))));
    EXPECT_EQ("", cli->Stdout()) << "unlike a monitor, the power test does not go on past a bad message";
    EXPECT_EQ(ReceiveErrorLine(), cli->Stderr());
    EXPECT_EQ(1, cli->ExitStatus());
    // "badsize" gives the same log text as the TruncatedPayload monitor case.
    EXPECT_EQ(1u, Occurrences(device.Log(), "with 3 payload bytes, expected")) << device.Log();
}

}  // namespace
