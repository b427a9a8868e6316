// A flood of events while the monitor's request waits for its reply, against
// the real DiagnosticsCli: the loss is shown once, what fits the endpoint's
// queue is reported, the rest is dropped, and monitoring goes on. (Its memory
// under the flood is a benchmark figure: bench/limits_bench.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "MonitorRun.h"
#include "SimulatedDevice.h"

using namespace testsupport;
using testing::HasSubstr;

namespace {

// More than the endpoint keeps (131,072 messages), less than the simulator
// holds for a subscriber that reads slowly (4 MiB, about 170,000 such
// events), so the loss is the endpoint's, however slow the monitor runs.
constexpr std::size_t kBurst = 150000;
const char kFlooded[] = "Button(Power), fromHardware(YES), State(Up), ticks(3)\n";
const char kLater[] = "Button(Menu), fromHardware(YES), State(Up), ticks(8)\n";

TEST(EventFloodDuringARequest, MonitorShowsOneErrorLineReportsWhatWasKeptInOrderAndGoesOnReporting) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    // The monitor's subscription is answered late: the burst, sent before
    // the answer on the same connection, arrives while the request waits.
    ASSERT_TRUE(device.Start({"delay Subscribe 1500"}));
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(device.Command("front Power up ticks 3 burst " + std::to_string(kBurst)));
    ASSERT_TRUE(cli->WaitForStderr(ReceiveErrorLine(), Scaled(milliseconds(60000)))) << cli->Stderr();
    ASSERT_TRUE(device.Command("front Menu up ticks 8"));
    ASSERT_TRUE(cli->WaitForStdout(kLater, Scaled(milliseconds(10000))));
    ASSERT_TRUE(Interrupt(*cli));

    const std::size_t kept = Occurrences(cli->Stdout(), kFlooded);
    EXPECT_GE(kept, 100000u) << "a 100,000-event burst must fit";
    EXPECT_LT(kept, kBurst);
    EXPECT_EQ(ReceiveErrorLine(), cli->Stderr());
    std::string expected = EnablingLine();
    for (std::size_t n = 0; n < kept; ++n) expected += kFlooded;
    expected += std::string(kLater) + DisablingLine();
    EXPECT_TRUE(expected == cli->Stdout()) << "the kept events, the later one, in order";
    EXPECT_EQ(0, cli->ExitStatus());
    EXPECT_THAT(device.Log(), HasSubstr("_monitor: dropped " + std::to_string(kBurst - kept) +
                                        " messages from UserInputHal that arrived while a request waited"));
}

}  // namespace
