// DiagnosticsCli's timed tests (-l, -d, -b) against boardhal on the
// simulated board: what the attributes show during the hold and after it,
// and the writes boardhal made (its record).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedBoard.h"

using namespace testsupport;

namespace {

// What one LED shows while a test holds it, and every value boardhal wrote
// to its trigger and brightness over the whole run.
struct LedCase {
    BoardLed led;
    LedState held;
    std::vector<std::string> triggerWrites;
    std::vector<std::string> brightnessWrites;
};

// Runs the tool with `option`, waits until every LED shows its held state
// (and `backlight`, unless empty), then until the run ends; checks the
// LEDs' writes and that the board is back as found.
void ExpectHeldThenPutBack(const std::string& option, const std::vector<LedCase>& leds, const std::string& backlight) {
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    auto cli = board.StartCli({option});
    ASSERT_TRUE(cli);
    const auto held = [&] {
        for (const LedCase& c : leds) {
            if (!(board.Led(c.led.name) == c.held)) return false;
        }
        return backlight.empty() || board.Attribute(BacklightBrightness()) == backlight;
    };
    EXPECT_TRUE(Eventually(held, Scaled(milliseconds(10000)))) << "never held as the test holds it";
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(30000))));
    EXPECT_EQ(0, cli->ExitStatus()) << cli->Stderr();
    EXPECT_EQ("", cli->Stdout() + cli->Stderr());
    const std::vector<AttributeWrite> writes = board.Writes();
    for (const LedCase& c : leds) {
        EXPECT_EQ(c.triggerWrites, ValuesWritten(writes, LedAttribute(c.led.name, "trigger"))) << c.led.name;
        EXPECT_EQ(c.brightnessWrites, ValuesWritten(writes, LedAttribute(c.led.name, "brightness"))) << c.led.name;
    }
    ExpectBoardPutBack(board);
}

// An LED found with trigger none gets it again and then its brightness; one
// found with another trigger gets only that trigger back.
TEST(BoardLedTest, LightsThePanelAndTheFrontCameraAtFullThenPutsBackTheirTriggersAndBrightness) {
    const BoardLed& power = PanelLeds()[0];
    const BoardLed& status = PanelLeds()[1];
    const BoardLed& menu = PanelLeds()[2];
    const BoardLed& front = CameraLed("front");
    const BoardLed& rear = CameraLed("rear");
    ExpectHeldThenPutBack("-l",
                          {{power, {"none", "255"}, {"none", "default-on"}, {"255"}},
                           {status, {"none", "255"}, {"none", "none"}, {"255", "0"}},
                           {menu, {"none", "100"}, {"none", "none"}, {"100", "40"}},
                           {front, {"none", "255"}, {"none", "none"}, {"255", "0"}},
                           {rear, rear.asFound, {}, {}}},
                          "");
}

TEST(BoardDarkModeTest, TurnsTheBacklightAndThePanelLedsOffThenPutsThemBack) {
    const BoardLed& power = PanelLeds()[0];
    const BoardLed& status = PanelLeds()[1];
    const BoardLed& menu = PanelLeds()[2];
    ExpectHeldThenPutBack("-d",
                          {{power, {"none", "0"}, {"none", "default-on"}, {"0"}},
                           {status, {"none", "0"}, {"none", "none"}, {"0", "0"}},
                           {menu, {"none", "0"}, {"none", "none"}, {"0", "40"}}},
                          "0");
}

// Level L is L tenths of max_brightness (1000); the tool's closing level 5
// is what the backlight was found at.
TEST(BoardBrightnessTest, SweepsTheBacklightInTenthsOfItsRangeAndEndsWhereItWasFound) {
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    const RunResult run = board.RunCli({"-b"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.out + run.err);
    std::vector<std::string> expected{"0"};
    for (int level = 1; level <= 10; ++level) expected.push_back(std::to_string(level * 100));
    for (int level = 10; level >= 1; --level) expected.push_back(std::to_string(level * 100));
    expected.push_back("500");
    std::vector<AttributeWrite> steps;
    for (const AttributeWrite& write : board.Writes()) {
        if (write.path == BacklightBrightness()) steps.push_back(write);
    }
    ASSERT_EQ(expected, ValuesWritten(steps, BacklightBrightness()));
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) EXPECT_GE(steps[i + 1].ms - steps[i].ms, 500) << "step " << i;
    EXPECT_EQ(BacklightAsFound(), board.Attribute(BacklightBrightness()));
}

}  // namespace
