// DiagnosticsCli's timed tests (-l, -d, -b) against the simulated device:
// the requests in the record, the holds between them, the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedDevice.h"

using namespace testsupport;

namespace {


// A hold of `ms` lasted at least that long and not absurdly longer.
void ExpectHold(long long ms, const RecordLine& before, const RecordLine& after) {
    const long long held = after.ms - before.ms;
    EXPECT_GE(held, ms) << before.op << " -> " << after.op;
    // The upper bound grows with TimeFactor: with factor 1 a 5000 ms hold passes from 5000 to 7999
    // ms, and with factor 4 up to 16999 ms.
    EXPECT_LT(held, ms + 3000LL * TimeFactor()) << before.op << " -> " << after.op;
}

TEST(LedTest, LightsDisplayAndCameraForFiveSecondsThenRestoresThemSilently) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    const RunResult run = device.RunCli({"-l"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0, run.status);
    const auto records = device.Records();
    ASSERT_EQ((std::vector<std::string>{"SetDisplayMode", "SetCameraMode", "SetDisplayMode", "SetCameraMode"}),
              Ops(records));
    // Arguments are matched one for one with the four operations above: display 11 and camera (0,
    // 11) light them, then display 0 and camera (0, 0) restore them.
    EXPECT_EQ((std::vector<Args>{{11}, {0, 11}, {0}, {0, 0}}), ArgsOf(records));
    // The five seconds run from the camera request that lights it to the display request that
    // starts the restore.
    ExpectHold(5000, records[1], records[2]);
}

struct DarkModeCase {
    const char* name;
    std::vector<std::string> script;
    int status;
    std::vector<Args> requests;
};

void PrintTo(const DarkModeCase& c, std::ostream* os) { *os << c.name; }

class DarkModeTest : public ::testing::TestWithParam<DarkModeCase> {};

TEST_P(DarkModeTest, EntersHoldsThreeSecondsAndLeavesDarkModeExceptAfterARefusedEntry) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start(GetParam().script));
    const RunResult run = device.RunCli({"--dark"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(GetParam().status, run.status);
    const auto records = device.Records();
    EXPECT_EQ(GetParam().requests, ArgsOf(records));
    // Only the Accepted and ExitRefused cases record two requests; after EntryRefused a single
    // request is recorded and the run must end well before the hold would.
    if (records.size() == 2) {
        ExpectHold(3000, records[0], records[1]);
    } else {
        EXPECT_LT(run.elapsed, milliseconds(3000)) << "no hold after a refused entry";
    }
}

INSTANTIATE_TEST_SUITE_P(
    DarkMode, DarkModeTest,
    ::testing::Values(DarkModeCase{"Accepted", {}, 0, {{1}, {0}}},
                      DarkModeCase{"EntryRefused", {"refuse EnterDarkMode 1"}, 1, {{1}}},
                      DarkModeCase{"ExitRefused", {"refuse EnterDarkMode 0"}, 1, {{1}, {0}}}),
    [](const ::testing::TestParamInfo<DarkModeCase>& info) { return std::string(info.param.name); });

TEST(BrightnessTest, SweepsUpAndDownInHalfSecondStepsThenSettlesOnFive) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    const RunResult run = device.RunCli({"--bright"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0, run.status);
    const auto records = device.Records();
    std::vector<Args> expected{{1, 0}};
    // Expected sequence: 0 first, up 1..10, down 10..1, then 5, so 1 + 10 + 10 + 1 = 22 requests;
    // the descending loop ends when level reaches 0.
    for (unsigned long level = 1; level <= 10; ++level) expected.push_back({1, level});
    for (unsigned long level = 10; level >= 1; --level) expected.push_back({1, level});
    expected.push_back({1, 5});
    ASSERT_EQ(expected, ArgsOf(records));
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        EXPECT_EQ("SetBrightness", records[i].op);
        // Each step must be at least 500 ms after the previous one, compared from record
        // timestamps.
        EXPECT_GE(records[i + 1].ms - records[i].ms, 500) << "step " << i;
    }
    // The device's log must also show the settling request, printed on failure to help diagnosis.
    EXPECT_NE(std::string::npos, device.Log().find("set brightness level on 3(2)")) << device.Log();
}

}  // namespace
