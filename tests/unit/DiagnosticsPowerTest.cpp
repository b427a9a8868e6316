// Diagnostics::PowerTest against the simulator on a thread: voltage status
// samples arrive on the private "_monitor" endpoint during four receive
// cycles. A helper thread plays the device's side once the monitor has
// subscribed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Diagnostics.h"
#include "LogClient.h"
#include "Protocol.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

// Automatic publishing is turned off, with a period of 0.
constexpr sim::Publishing kNever{false, 0};

class DiagnosticsPowerTest : public ::testing::Test {
protected:
    // The simulator must be running before the endpoint is initialised.
    void SetUp() override {
        ASSERT_TRUE(device.Start());
        ASSERT_EQ(0, endpoint.Init());
        LogClient::Instance().Level(protocol::log_level::kDiagnosticsCliMask);
    }
    void TearDown() override {
        // Joining here also covers a test that failed before RunPowerTest could join the
        // device-side thread.
        if (deviceSide.joinable()) deviceSide.join();
    }

    std::size_t MonitorSubscriptions(const std::vector<sim::Record>& records) const {
        std::size_t count = 0;
        // Each comparison adds 1 only for a Subscribe on the monitor endpoint.
        for (const auto& record : records) count += record.endpoint == monitorName && record.op == "Subscribe";
        return count;
    }

    // Once the monitor endpoint's next subscription is served, applies `change`.
    void AfterSubscription(const sim::Operation& change) {
        // The baseline is counted before the thread starts, so a subscription from an earlier run
        // in the same test does not trigger the change.
        const std::size_t before = MonitorSubscriptions(device.Records());
        deviceSide = std::thread([this, change, before] {
            const bool subscribed = device.WaitForRecords(
                [this, before](const std::vector<sim::Record>& records) {
                    return MonitorSubscriptions(records) > before;
                },
                Scaled(milliseconds(10000)));
            EXPECT_TRUE(subscribed) << "the monitor never subscribed";
            // The change is applied even if the wait timed out, and the failure is reported above.
            device.Sim().Apply(change);
        });
    }

    struct Outcome {
        bool passed;
        short car;
        short coin;
        std::string out;
        std::string err;
        milliseconds elapsed;
    };
    Outcome RunPowerTest() {
        // car and coin start at -1, so a value of 0 afterwards shows PowerTest wrote them.
        Outcome outcome{false, -1, -1, "", "", milliseconds(0)};
        const auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        outcome.passed = diagnostics.PowerTest(outcome.car, outcome.coin);
        outcome.err = ::testing::internal::GetCapturedStderr();
        outcome.out = ::testing::internal::GetCapturedStdout();
        outcome.elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        // Joining before returning ensures the device side has finished before records or logs are
        // inspected.
        if (deviceSide.joinable()) deviceSide.join();
        return outcome;
    }
    bool LogHas(const std::string& text) const { return device.Log().find(text) != std::string::npos; }

    InProcessDevice device;
    // The pid keeps endpoint names apart between test processes running at the same time.
    const std::string name = "PowerTest_" + std::to_string(getpid());
    const std::string monitorName = name + "_monitor";
    VivuIpc endpoint{name};
    Diagnostics diagnostics{&endpoint, name};
    std::thread deviceSide;
};

TEST_F(DiagnosticsPowerTest, ThreeSamplesGiveTheirAverageAndASummaryRecord) {
    ASSERT_TRUE(device.Sim().SetPublishing(kNever));
    AfterSubscription([](sim::Device& d) {
        for (int n = 0; n < 3; ++n) d.PublishVoltages();
    });
    const Outcome outcome = RunPowerTest();
    EXPECT_TRUE(outcome.passed);
    // The log's sums divided by the sample count give these averages: 378 / 3 = 126 and 915 / 3 =
    // 305.
    EXPECT_EQ(126, outcome.car);
    EXPECT_EQ(305, outcome.coin);
    EXPECT_EQ("", outcome.out);
    EXPECT_EQ("", outcome.err);
    EXPECT_TRUE(LogHas("<0x20> Diagnostics.cpp:"));
    EXPECT_TRUE(LogHas("After monitoring Power voltages: status(1): car(378), coin(915), numValues(3)\n"))
        << device.Log();

    const auto records = device.Records();
    // Only one Subscribe and one GetVoltages are sent, both from the monitor endpoint; the
    // published samples arrive without further requests.
    ASSERT_EQ((std::vector<std::string>{"Subscribe", "GetVoltages"}), Ops(records));
    EXPECT_EQ(SubscribeArgs(protocol::kVoltageStatus), records[0].args);
    for (const auto& record : records) EXPECT_EQ(monitorName, record.endpoint);
}

TEST_F(DiagnosticsPowerTest, AverageTruncatesAndARepeatedRunCountsOnlyItsOwnSamples) {
    // Four samples at once (on request, then every 10 ms): no cycle waits out its timeout.
    ASSERT_TRUE(device.Sim().SetPublishing(sim::Publishing{true, 10}));
    const Outcome first = RunPowerTest();
    ASSERT_TRUE(first.passed);
    EXPECT_EQ(126, first.car);

    // The second run's first sample is 99/299, then the change thread switches to 100/300 for
    // three more.
    ASSERT_TRUE(device.Sim().SetVoltages(99, 299));
    ASSERT_TRUE(device.Sim().SetPublishing(kNever));
    AfterSubscription([](sim::Device& d) {
        d.PublishVoltages();
        d.SetVoltages(100, 300);
        for (int n = 0; n < 3; ++n) d.PublishVoltages();
    });
    const Outcome second = RunPowerTest();
    ASSERT_TRUE(second.passed);
    // The integer average truncates: 399 / 4 = 99 and 1199 / 4 = 299.
    EXPECT_EQ(99, second.car) << "(99 + 3 * 100) / 4 = 99.75";
    EXPECT_EQ(299, second.coin) << "(299 + 3 * 300) / 4 = 299.75";
    EXPECT_TRUE(LogHas("status(1): car(399), coin(1199), numValues(4)\n")) << device.Log();
}

TEST_F(DiagnosticsPowerTest, AReceiveErrorOnTheSecondCycleFailsTheTest) {
    ASSERT_TRUE(device.Sim().SetPublishing(kNever));
    AfterSubscription([](sim::Device& d) {
        d.PublishVoltages();
        // The second cycle receives a badly sized message. The first sample is logged with
        // numValues(1), yet car and coin come back 0.
        d.SendMalformed(e_ProcessPowerHal, sim::Malformation::BadSize);
    });
    const Outcome outcome = RunPowerTest();
    EXPECT_FALSE(outcome.passed);
    EXPECT_EQ(0, outcome.car);
    EXPECT_EQ(0, outcome.coin);
    EXPECT_EQ("", outcome.out);
    EXPECT_EQ("Error during monitor thread receive\n", outcome.err);
    EXPECT_TRUE(LogHas("After monitoring Power voltages: status(0): car(126), coin(305), numValues(1)\n"))
        << device.Log();
}

TEST_F(DiagnosticsPowerTest, ARefusedSubscriptionAsksForVoltagesOnceAndRunsNoCycle) {
    ASSERT_TRUE(device.Sim().SetPublishing(kNever));
    // Even with Subscribe refused, GetVoltages is still requested once, and no receive cycle runs.
    ASSERT_TRUE(device.Sim().Refuse(wire::Op::Subscribe));
    const Outcome outcome = RunPowerTest();
    EXPECT_FALSE(outcome.passed);
    EXPECT_EQ(0, outcome.car);
    EXPECT_EQ(0, outcome.coin);
    EXPECT_EQ("Subscribe to Power HAL events failed\n", outcome.err);
    EXPECT_EQ((std::vector<std::string>{"Subscribe", "GetVoltages"}), Ops(device.Records()));
    // One receive cycle alone would wait 2 s for the samples that never come.
    EXPECT_LT(outcome.elapsed, milliseconds(2000));
}

TEST_F(DiagnosticsPowerTest, AMonitorEndpointThatCannotBeInitialisedFailsWithoutAnyRequest) {
    // Holding the monitor's endpoint name makes Diagnostics' own monitor initialisation fail, so
    // nothing reaches the device.
    VivuIpc occupant(monitorName);
    ASSERT_EQ(0, occupant.Init());
    const Outcome outcome = RunPowerTest();
    EXPECT_FALSE(outcome.passed);
    EXPECT_EQ(0, outcome.car);
    EXPECT_EQ(0, outcome.coin);
    EXPECT_EQ("Monitor failed to initialize endpoint\n", outcome.err);
    EXPECT_TRUE(device.Records().empty());
}

}  // namespace
