// DiagnosticsCli's reading tests against boardhal on the simulated board:
// -p from the ADC's raw readings and scales, -a from the accelerometer's
// axes, what an unreadable channel does to each, and -s on the service's
// own log mask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedBoard.h"

using namespace testsupport;

namespace {

// ---- -p ---------------------------------------------------------------------

// millivolts = raw x scale; the car channel sits behind an 11:1 divider.
struct VoltageCase {
    const char* name;
    std::string carRaw;
    std::string coinRaw;
    std::string scale;
    std::string report;
};

void PrintTo(const VoltageCase& c, std::ostream* os) { *os << c.name; }

class BoardVoltages : public ::testing::TestWithParam<VoltageCase> {};

TEST_P(BoardVoltages, ReportsEachChannelsRawReadingTimesItsScaleAsTheToolPrintsThem) {
    const VoltageCase& c = GetParam();
    BoardTestbed board;
    ASSERT_TRUE(board.SetAttribute(AdcAttribute("in_voltage0_raw"), c.carRaw));
    ASSERT_TRUE(board.SetAttribute(AdcAttribute("in_voltage1_raw"), c.coinRaw));
    ASSERT_TRUE(board.SetAttribute(AdcAttribute("in_voltage0_scale"), c.scale));
    ASSERT_TRUE(board.SetAttribute(AdcAttribute("in_voltage1_scale"), c.scale));
    ASSERT_TRUE(board.Start());
    const RunResult run = board.RunCli({"-p"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("System Voltages:\n" + c.report, run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0, run.status);
}

INSTANTIATE_TEST_SUITE_P(Board, BoardVoltages,
                         ::testing::Values(
                             // 1422 x 0.805664062 mV x 11 = 12.60 V; 3786 x 0.805664062 mV = 3.05 V
                             VoltageCase{"ChargedBatteries", "1422", "3786", "0.805664062",
                                         "  car battery  = 12.6 volts\n"
                                         "  coin battery = 3.05 volts\n"},
                             // 9.004 V and 1.9997 V: rounded to the wire's tenths and hundredths
                             VoltageCase{"LowBatteriesRounded", "1016", "2482", "0.805664062",
                                         "  car battery  =    9 volts\n"
                                         "  coin battery =    2 volts\n"},
                             // Another ADC (or reference): the scale read, not assumed.
                             VoltageCase{"HalfMillivoltSteps", "2292", "6100", "0.5",
                                         "  car battery  = 12.6 volts\n"
                                         "  coin battery = 3.05 volts\n"},
                             VoltageCase{"NoVoltage", "0", "0", "0.805664062",
                                         "  car battery  =    0 volts\n"
                                         "  coin battery =    0 volts\n"}),
                         [](const ::testing::TestParamInfo<VoltageCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- -a ---------------------------------------------------------------------

// Without an up axis in the board file the check is the magnitude: 1 g
// within 0.1 g whatever the orientation, so a board tilted at rest passes; readings away from 1 g (moving, falling, a
// stuck axis) fail. One step is 9.80665 mm/s², 1000 steps 1 g.
struct AccelCase {
    const char* name;
    std::string x;
    std::string y;
    std::string z;
    bool passes;
};

void PrintTo(const AccelCase& c, std::ostream* os) { *os << c.name; }

class BoardAccelerometer : public ::testing::TestWithParam<AccelCase> {};

TEST_P(BoardAccelerometer, PassesOnlyWhenTheMagnitudeIsOneGWithinTheTolerance) {
    const AccelCase& c = GetParam();
    BoardTestbed board;
    ASSERT_TRUE(board.SetAttribute(AccelAttribute("in_accel_x_raw"), c.x));
    ASSERT_TRUE(board.SetAttribute(AccelAttribute("in_accel_y_raw"), c.y));
    ASSERT_TRUE(board.SetAttribute(AccelAttribute("in_accel_z_raw"), c.z));
    ASSERT_TRUE(board.Start());
    const RunResult run = board.RunCli({"-a"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(c.passes ? "Accelerometer is OK!\n" : "Accelerometer failed!\n", run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(c.passes ? 0 : 1, run.status);
}

INSTANTIATE_TEST_SUITE_P(Board, BoardAccelerometer,
                         ::testing::Values(AccelCase{"Flat", "0", "0", "1000", true},
                                           AccelCase{"UpsideDownOnItsSide", "0", "-1000", "0", true},
                                           AccelCase{"TiltedAtRest", "0", "707", "707", true},
                                           AccelCase{"JustInsideTheTolerance", "0", "0", "1090", true},
                                           AccelCase{"JustOutsideTheTolerance", "0", "0", "1110", false},
                                           AccelCase{"Shaken", "600", "0", "1400", false},
                                           AccelCase{"FallingFreely", "0", "0", "0", false}),
                         [](const ::testing::TestParamInfo<AccelCase>& info) { return std::string(info.param.name); });

// Naming the axis that points up in the board file adds the orientation:
// a board lying still but tilted or upside down then fails too.
class BoardAccelerometerUpright : public ::testing::TestWithParam<AccelCase> {};

TEST_P(BoardAccelerometerUpright, FailsTiltedOrUpsideDownOnceTheFileNamesTheAxisThatPointsUp) {
    const AccelCase& c = GetParam();
    BoardTestbed board;
    const std::string file =
        board.WriteScratchFile("board.toml", ReadFile(support::BoardTestFile("board.toml")) + "up_axis = \"z\"\n");
    ASSERT_TRUE(board.SetAttribute(AccelAttribute("in_accel_x_raw"), c.x));
    ASSERT_TRUE(board.SetAttribute(AccelAttribute("in_accel_y_raw"), c.y));
    ASSERT_TRUE(board.SetAttribute(AccelAttribute("in_accel_z_raw"), c.z));
    ASSERT_TRUE(board.Start(file));
    const RunResult run = board.RunCli({"-a"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(c.passes ? "Accelerometer is OK!\n" : "Accelerometer failed!\n", run.out);
    EXPECT_EQ(c.passes ? 0 : 1, run.status);
}

INSTANTIATE_TEST_SUITE_P(Board, BoardAccelerometerUpright,
                         ::testing::Values(AccelCase{"Flat", "0", "0", "1000", true},
                                           AccelCase{"Tilted", "0", "707", "707", false},
                                           AccelCase{"UpsideDown", "0", "0", "-1000", false}),
                         [](const ::testing::TestParamInfo<AccelCase>& info) { return std::string(info.param.name); });

// ---- unreadable channels ----------------------------------------------------

struct UnreadableCase {
    const char* name;
    std::string attribute;
    std::vector<std::string> args;
    std::string out;
    std::string err;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class BoardUnreadable : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(BoardUnreadable, AChannelThatCannotBeReadFailsTheTestAndIsLoggedByName) {
    const UnreadableCase& c = GetParam();
    BoardTestbed board;
    board.ExpectErrorsInLog();
    ASSERT_TRUE(board.Start());
    ASSERT_TRUE(board.MakeUnusable(c.attribute));
    const RunResult run = board.RunCli(c.args);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.err, run.err);
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, board.Log().find(c.attribute)) << board.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Board, BoardUnreadable,
    ::testing::Values(
        UnreadableCase{"AccelerometerAxis", AccelAttribute("in_accel_z_raw"), {"-a"}, "Accelerometer failed!\n", ""},
        UnreadableCase{
            "CoinCellChannel", AdcAttribute("in_voltage1_raw"), {"-p"}, "", "No voltage samples received\n"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

}  // namespace

// ---- -s -----------------------------------------------------------------------

// boardhal's own records at notice level (0x04; e.g. what the accelerometer
// read) in the shared log.
std::size_t BoardhalNotices(const std::string& log) {
    std::size_t count = 0;
    for (const std::string& line : SplitLines(log)) {
        if (line.rfind("boardhal[", 0) == 0 && line.find(" <0x04> ") != std::string::npos) ++count;
    }
    return count;
}

struct LevelCase {
    const char* name;
    std::vector<std::vector<std::string>> runs;  // one after the other; the last one is -a
    bool notices;                                // the last run's -a left notice records
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class BoardLogLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(BoardLogLevel, SetsTheServicesOwnLogMask) {
    const LevelCase& c = GetParam();
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    std::size_t before = 0;
    for (const std::vector<std::string>& args : c.runs) {
        before = BoardhalNotices(board.Log());
        const RunResult run = board.RunCli(args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(0, run.status) << run.out << run.err;
    }
    EXPECT_EQ(c.notices, BoardhalNotices(board.Log()) > before) << board.Log();
}

// 3: errors and warnings (a process's mask until it sets one); 7: notices too.
INSTANTIATE_TEST_SUITE_P(Board, BoardLogLevel,
                         ::testing::Values(LevelCase{"DefaultMaskKeepsNoticesOut", {{"-a"}}, false},
                                           LevelCase{"NoticesInWithTheTest", {{"-s", "7", "-a"}}, true},
                                           LevelCase{"NoticesOutAgain", {{"-s", "7"}, {"-s", "3", "-a"}}, false}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });
