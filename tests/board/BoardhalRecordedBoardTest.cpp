// Every real board recorded into tests/board/recorded (BOARD.umockdev, made
// with umockdev-record on the board, and the board file BOARD.toml written
// for it): boardhal starts on it without missing a device, and each of
// DiagnosticsCli's tests passes and leaves the board's LEDs and backlights
// as they were recorded. Nothing here knows a board's values: a recording
// added to the folder is tested as it is.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "SimulatedBoard.h"

using namespace testsupport;

namespace {

// What the board shows that a test may change and must put back: each
// LED's trigger, with its brightness when no trigger drives it, and each
// backlight's brightness.
std::map<std::string, std::string> Outputs(const BoardTestbed& board) {
    std::map<std::string, std::string> outputs;
    for (const std::string& led : board.Entries("/sys/class/leds")) {
        const LedState state = board.Led(led);
        outputs[led] = state.trigger == "none" ? "none, brightness " + state.brightness : state.trigger;
    }
    for (const std::string& backlight : board.Entries("/sys/class/backlight")) {
        const std::string brightness = "/sys/class/backlight/" + backlight + "/brightness";
        outputs[brightness] = board.Attribute(brightness);
    }
    return outputs;
}

struct RecordedCase {
    std::string board;  // recorded/BOARD
    std::vector<std::string> args;
    std::string outStart;
};

void PrintTo(const RecordedCase& c, std::ostream* os) { *os << c.board << " " << c.args[0]; }

class RecordedBoard : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(RecordedBoard, PassesEachTestAndIsLeftAsRecorded) {
    const RecordedCase& c = GetParam();
    BoardTestbed board({c.board});
    const std::map<std::string, std::string> recorded = Outputs(board);
    ASSERT_TRUE(board.Start(support::BoardTestFile(c.board + ".toml")));
    EXPECT_EQ("", board.Service().Stderr()) << "the board file names a device the recording lacks";
    const RunResult run = board.RunCli(c.args);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0, run.status) << run.out << run.err;
    EXPECT_EQ(0u, run.out.rfind(c.outStart, 0)) << run.out;
    EXPECT_EQ("", run.err);
    // What the tool leaves changed (the default brightness level where the
    // board was at another) is put back when its connection closes.
    Eventually([&] { return Outputs(board) == recorded; }, Scaled(milliseconds(10000)));
    EXPECT_EQ(recorded, Outputs(board));
}

std::vector<RecordedCase> EveryRecordedBoard() {
    std::vector<RecordedCase> cases;
    for (const std::string& name : support::BoardDescriptions("recorded")) {
        for (const RecordedCase& test :
             {RecordedCase{name, {"-l"}, ""}, RecordedCase{name, {"-d"}, ""}, RecordedCase{name, {"-b"}, ""},
              RecordedCase{name, {"-p"}, "System Voltages:\n"}, RecordedCase{name, {"-a"}, "Accelerometer is OK!\n"}}) {
            cases.push_back(test);
        }
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<RecordedCase>& info) {
    std::string name = info.param.board.substr(info.param.board.find('/') + 1) + "_" + info.param.args[0].substr(1);
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Board, RecordedBoard, ::testing::ValuesIn(EveryRecordedBoard()), CaseName);

}  // namespace
