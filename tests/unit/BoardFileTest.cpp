// The board file: what a good one means, and that every fault in a bad one
// is reported with its file, line and column, in file order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/input.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "TempDir.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Checks that ParseBoard and LoadBoardFile turn board TOML into a board::Board and report each
// fault as one "file:line:column: message" string. Each test parses into a fresh board with an
// empty error list and checks the fields or the exact error lines. kGoodBoard uses every section
// with at least one value, so the field checks in the first two tests have something to find. A
// table of bad files gives one parameterised test per fault, and each one must produce exactly one
// error line.
const char kGoodBoard[] = R"(# a commented board
[front_panel]
leds = ["panel:green:power", "panel:amber:status"]

[camera_ports]
front = ["camera:front:ir"]
right = ["camera:right:ir", "camera:right:white"]

[backlight]
name = "panel"

[dark_mode]
backlight = 3
leds = ["panel:amber:status"]

[voltages]
period_ms = 250

[voltages.car]
kind = "iio"
device = "iio:device0"
channel = 2
multiplier = 11.0
scale = 0.5
offset = -3

[voltages.coin]
kind = "power_supply"
device = "rtc-battery"

[accelerometer]
device = "iio:device1"
tolerance_g = 0.05
up_axis = "-y"
self_test = { attribute = "selftest", write = "1", pass = "0" }

[buttons.panel]
name = "gpio-keys"
power = "KEY_POWER"
menu = 139
select = "KEY_ENTER"

[buttons.camera-keys]
path = "/dev/input/by-path/platform-camera-keys-event"
front = { snapshot = "KEY_CAMERA", pair = "BTN_0" }
right = { record = 0x2c0 }
)";

// Throws away ParseBoard's result and returns the board however far it got. Callers judge the
// outcome only from `errors`, which is why every caller asserts on that list.
board::Board Parsed(const std::string& text, std::vector<std::string>& errors) {
    board::Board board;
    (void)board::ParseBoard(text, "board.toml", board, errors);
    return board;
}

TEST(BoardFileTest, AGoodFileNamesEveryFunctionsDevices) {
    std::vector<std::string> errors;
    // The port indices follow the order in the unknown-port message (front, rear, left, right). So
    // front is index 0, right is index 3, and rear (index 1) stays empty because kGoodBoard never
    // names it.
    const board::Board board = Parsed(kGoodBoard, errors);
    ASSERT_THAT(errors, ElementsAre());
    EXPECT_THAT(board.frontPanelLeds, ElementsAre("panel:green:power", "panel:amber:status"));
    EXPECT_THAT(board.cameraLeds[0], ElementsAre("camera:front:ir"));
    EXPECT_THAT(board.cameraLeds[1], ElementsAre());
    EXPECT_THAT(board.cameraLeds[3], ElementsAre("camera:right:ir", "camera:right:white"));
    EXPECT_EQ(board.backlight, "panel");
    EXPECT_EQ(board.darkBacklight, 3);
    EXPECT_THAT(board.darkLeds, ElementsAre("panel:amber:status"));
    EXPECT_EQ(board.voltagePeriodMs, 250u);
    ASSERT_TRUE(board.car && board.coin && board.accelerometer);
    EXPECT_EQ(board.car->kind, board::VoltageKind::Iio);
    EXPECT_EQ(board.car->device, "iio:device0");
    EXPECT_EQ(board.car->channel, 2u);
    EXPECT_DOUBLE_EQ(board.car->multiplier, 11.0);
    EXPECT_EQ(board.car->scale, 0.5);
    EXPECT_EQ(board.car->offset, -3.0);
    EXPECT_EQ(board.coin->kind, board::VoltageKind::PowerSupply);
    // coin is a power_supply with no multiplier in the file, so it takes 1.0, and its optional
    // scale stays unset. car's integer offset of -3 is read as -3.0.
    EXPECT_DOUBLE_EQ(board.coin->multiplier, 1.0);
    EXPECT_FALSE(board.coin->scale);
    EXPECT_EQ(board.accelerometer->device, "iio:device1");
    EXPECT_DOUBLE_EQ(board.accelerometer->toleranceG, 0.05);
    ASSERT_TRUE(board.accelerometer->selfTest);
    EXPECT_EQ(board.accelerometer->selfTest->attribute, "selftest");
    EXPECT_EQ(board.accelerometer->selfTest->write, "1");
    EXPECT_EQ(board.accelerometer->selfTest->pass, "0");
    ASSERT_TRUE(board.accelerometer->upAxis);
    // up_axis "-y" is stored as axis index 1 (x=0, y=1, z=2) with sign -1.
    EXPECT_EQ(board.accelerometer->upAxis->index, 1);
    EXPECT_EQ(board.accelerometer->upAxis->sign, -1);
}

// A button as the tests write it: "power", "front.snapshot".
std::vector<std::pair<unsigned, std::string>> Keys(const board::InputDevice& input) {
    // Pairs each key code with its button's Describe() text, so one ElementsAre can check codes
    // and button names together.
    std::vector<std::pair<unsigned, std::string>> keys;
    for (const board::ButtonKey& key : input.keys) keys.emplace_back(key.code, key.button.Describe());
    return keys;
}

TEST(BoardFileTest, EachInputDeviceMapsItsKeysByNameOrCodeToButtons) {
    std::vector<std::string> errors;
    const board::Board board = Parsed(kGoodBoard, errors);
    ASSERT_THAT(errors, ElementsAre());
    ASSERT_EQ(board.inputs.size(), 2u);
    // toml++ keeps a table's keys sorted: camera-keys before panel.
    const board::InputDevice& camera = board.inputs[0];
    const board::InputDevice& panel = board.inputs[1];
    EXPECT_EQ(panel.name, "gpio-keys");
    EXPECT_EQ(panel.path, "");
    // menu = 139 must match KEY_MENU, so a bare integer is taken as the key code. The expected
    // order power, menu, select is not alphabetical, so it pins the order ParseBoard gives rather
    // than the TOML key order.
    EXPECT_THAT(Keys(panel), ElementsAre(std::make_pair(KEY_POWER, "power"), std::make_pair(KEY_MENU, "menu"),
                                         std::make_pair(KEY_ENTER, "select")));
    EXPECT_TRUE(panel.HasFrontPanelButtons());
    EXPECT_EQ(camera.name, "");
    EXPECT_EQ(camera.path, "/dev/input/by-path/platform-camera-keys-event");
    // right = { record = 0x2c0 } must come out as BTN_TRIGGER_HAPPY1, so hexadecimal codes are
    // accepted too.
    EXPECT_THAT(Keys(camera),
                ElementsAre(std::make_pair(KEY_CAMERA, "front.snapshot"), std::make_pair(BTN_0, "front.pair"),
                            std::make_pair(BTN_TRIGGER_HAPPY1, "right.record")));
    // A device that maps only camera buttons has no front-panel buttons.
    EXPECT_FALSE(camera.HasFrontPanelButtons());
    const board::ButtonKey& record = camera.keys[2];
    EXPECT_EQ(record.button.group, board::Button::Group::Camera);
    EXPECT_EQ(record.button.port, 3u);    // right
    EXPECT_EQ(record.button.number, 1u);  // record
}

TEST(BoardFileTest, WhatAFileLeavesOutHasItsDefault) {
    std::vector<std::string> errors;
    const board::Board board = Parsed(R"(
[front_panel]
leds = ["a", "b"]
[accelerometer]
device = "iio:device1"
)",
                                      errors);
    ASSERT_THAT(errors, ElementsAre());
    // With no [dark_mode] section, darkLeds copies front_panel.leds and darkBacklight is 0. The
    // voltage period defaults to 1000 ms and the accelerometer tolerance to 0.1 g.
    EXPECT_THAT(board.darkLeds, ElementsAre("a", "b"));  // dark mode darkens the front panel
    EXPECT_EQ(board.darkBacklight, 0);
    EXPECT_FALSE(board.backlight);
    EXPECT_FALSE(board.car);
    EXPECT_EQ(board.voltagePeriodMs, 1000u);
    EXPECT_DOUBLE_EQ(board.accelerometer->toleranceG, 0.1);
    EXPECT_FALSE(board.accelerometer->selfTest);
    EXPECT_FALSE(board.accelerometer->upAxis);
}

TEST(BoardFileTest, AnEmptyFileIsABoardWithNothingOnIt) {
    std::vector<std::string> errors;
    // An empty file is valid TOML with no sections, so it gives no errors and an empty board.
    const board::Board board = Parsed("", errors);
    EXPECT_THAT(errors, ElementsAre());
    EXPECT_TRUE(board.frontPanelLeds.empty());
}

struct BadFile {
    const char* what;
    const char* text;
    // Holds the whole expected line, so a change in the file prefix, position or wording fails the
    // test.
    const char* error;  // the whole line, file name included
};

// Makes gtest print the case's `what` when a case fails, instead of the raw bytes of the struct.
void PrintTo(const BadFile& file, std::ostream* out) { *out << file.what; }

class BoardFileErrorTest : public testing::TestWithParam<BadFile> {};

TEST_P(BoardFileErrorTest, IsReportedWithItsLineAndColumn) {
    std::vector<std::string> errors;
    board::Board board;
    EXPECT_FALSE(board::ParseBoard(GetParam().text, "board.toml", board, errors));
    // Exactly one error per bad file, which also checks that a fault is not reported twice.
    EXPECT_THAT(errors, ElementsAre(GetParam().error));
}

// Columns are 1-based and point at the faulty value. For example, in `leds = ["a", 2]` the 2 is
// character 14. A missing required key is reported at the section header, 1:1. An unknown section
// is reported at 2:2, the character after its '['.
const BadFile kBadFiles[] = {
    {"not TOML", "[backlight]\nname = panel\n",
     "board.toml:2:8: Error while parsing value: could not determine value type"},
    {"an unknown section", "\n[lights]\n", "board.toml:2:2: unknown section [lights]"},
    {"an unknown key", "[backlight]\nname = \"panel\"\nlevel = 3\n",
     "board.toml:3:1: unknown key 'level' in [backlight]"},
    {"a section that is no table", "backlight = \"panel\"\n",
     "board.toml:1:13: backlight: expected a table, found a string"},
    {"a string for a list", "[front_panel]\nleds = \"a\"\n",
     "board.toml:2:8: front_panel.leds: expected an array of names, found a string"},
    {"a number among the names", "[front_panel]\nleds = [\"a\", 2]\n",
     "board.toml:2:14: front_panel.leds: expected a string, found an integer"},
    {"a name that leaves its directory", "[backlight]\nname = \"../leds/x\"\n",
     "board.toml:2:8: backlight.name: '../leds/x' is not a device or attribute name"},
    {"an unknown camera port", "[camera_ports]\ntop = [\"x\"]\n",
     "board.toml:2:1: unknown camera port 'top' (front, rear, left or right)"},
    {"a missing backlight name", "[backlight]\n", "board.toml:1:1: [backlight] needs 'name'"},
    {"a negative dark level", "[dark_mode]\nbacklight = -1\n",
     "board.toml:2:13: dark_mode.backlight: -1 is not in 0..2147483647"},
    {"an unknown voltage kind", "[voltages.car]\nkind = \"adc\"\ndevice = \"x\"\nchannel = 0\n",
     "board.toml:2:8: voltages.car.kind: 'adc' is not iio, hwmon or power_supply"},
    {"a voltage without kind", "[voltages.coin]\ndevice = \"x\"\n", "board.toml:1:1: [voltages.coin] needs 'kind'"},
    {"an IIO voltage without channel", "[voltages.car]\nkind = \"iio\"\ndevice = \"iio:device0\"\n",
     "board.toml:1:1: [voltages.car] needs 'channel'"},
    {"a power supply with a channel", "[voltages.car]\nkind = \"power_supply\"\ndevice = \"bat\"\nchannel = 1\n",
     "board.toml:4:11: voltages.car.channel: a power supply has no channels"},
    {"a scale for hwmon", "[voltages.car]\nkind = \"hwmon\"\ndevice = \"hwmon0\"\nchannel = 1\nscale = 2.0\n",
     "board.toml:5:9: voltages.car.scale: only an iio channel has one"},
    {"a divider of zero", "[voltages.car]\nkind = \"hwmon\"\ndevice = \"hwmon0\"\nchannel = 1\nmultiplier = 0\n",
     "board.toml:5:14: voltages.car.multiplier: must be greater than 0"},
    {"a voltage that is no table", "[voltages]\ncar = 12\n",
     "board.toml:2:7: voltages.car: expected a table, found an integer"},
    {"a period of zero", "[voltages]\nperiod_ms = 0\n", "board.toml:2:13: voltages.period_ms: 0 is not in 1..3600000"},
    {"a tolerance as text", "[accelerometer]\ndevice = \"iio:device1\"\ntolerance_g = \"0.1\"\n",
     "board.toml:3:15: accelerometer.tolerance_g: expected a number, found a string"},
    {"an up axis that is no axis", "[accelerometer]\ndevice = \"d\"\nup_axis = \"up\"\n",
     "board.toml:3:11: accelerometer.up_axis: 'up' is not x, y, z, -x, -y or -z"},
    {"a self-test without its pass value",
     "[accelerometer]\ndevice = \"d\"\nself_test = { attribute = \"s\", write = \"1\" }\n",
     "board.toml:3:13: [accelerometer.self_test] needs 'pass'"},
    {"an input device that is no table", "[buttons]\npanel = \"gpio-keys\"\n",
     "board.toml:2:9: buttons.panel: expected a table, found a string"},
    {"an input device without name or path", "[buttons.panel]\npower = \"KEY_POWER\"\n",
     "board.toml:1:1: [buttons.panel] needs 'name' or 'path'"},
    {"an input device with both name and path",
     "[buttons.panel]\nname = \"k\"\npath = \"/dev/input/event0\"\npower = \"KEY_POWER\"\n",
     "board.toml:3:8: buttons.panel: give 'name' or 'path', not both"},
    {"a path outside the input devices", "[buttons.panel]\npath = \"/dev/input/../mem\"\npower = 116\n",
     "board.toml:2:8: buttons.panel.path: '/dev/input/../mem' is not a path under /dev/input"},
    {"an empty device name", "[buttons.panel]\nname = \"\"\npower = 116\n",
     "board.toml:2:8: buttons.panel.name: '' is not a device name"},
    {"an unknown button", "[buttons.panel]\nname = \"k\"\npower = 116\nhome = \"KEY_HOME\"\n",
     "board.toml:4:1: unknown key 'home' in [buttons.panel]"},
    {"an input device with no button", "[buttons.panel]\nname = \"k\"\n",
     "board.toml:1:1: [buttons.panel] maps no button"},
    {"a misspelt key name", "[buttons.panel]\nname = \"k\"\npower = \"KEY_POWR\"\n",
     "board.toml:3:9: buttons.panel.power: 'KEY_POWR' is not a key name (KEY_... or BTN_..., as evtest shows them)"},
    {"a key code beyond the last", "[buttons.panel]\nname = \"k\"\nmenu = 768\n",
     "board.toml:3:8: buttons.panel.menu: 768 is not in 1..767"},
    {"a key as a number of another kind", "[buttons.panel]\nname = \"k\"\nmenu = 1.5\n",
     "board.toml:3:8: buttons.panel.menu: expected a key name or code, found a floating-point number"},
    {"one key for two buttons", "[buttons.panel]\nname = \"k\"\nup = \"KEY_UP\"\ndown = 103\n",
     "board.toml:4:8: buttons.panel.down: KEY_UP (103) is already buttons.panel.up"},
    {"a camera port that is no table", "[buttons.keys]\nname = \"k\"\nfront = \"KEY_CAMERA\"\n",
     "board.toml:3:9: buttons.keys.front: expected a table of its buttons, found a string"},
    {"an unknown camera button", "[buttons.keys]\nname = \"k\"\nrear = { zoom = \"KEY_ZOOM\" }\n",
     "board.toml:3:10: unknown key 'zoom' in [buttons.keys.rear]"},
    {"the same device in two tables",
     "[buttons.a]\nname = \"gpio-keys\"\npower = 116\n[buttons.b]\nname = \"gpio-keys\"\nmenu = 139\n",
     "board.toml:5:8: buttons.b.name: 'gpio-keys' is already [buttons.a]"},
};

// The name generator turns `what` into a test name. A space or hyphen starts a capitalised word,
// and any other character that is not a letter or digit is dropped. So "a self-test without its
// pass value" becomes ASelfTestWithoutItsPassValue. Every `what` must map to a distinct name.
INSTANTIATE_TEST_SUITE_P(EachFault, BoardFileErrorTest, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFile>& info) {
                             std::string name;
                             bool upper = true;
                             for (const char* c = info.param.what; *c != '\0'; ++c) {
                                 if (*c == ' ' || *c == '-') {
                                     upper = true;
                                 } else if (std::isalnum(static_cast<unsigned char>(*c))) {
                                     name += upper ? static_cast<char>(std::toupper(*c)) : *c;
                                     upper = false;
                                 }
                             }
                             return name;
                         });

TEST(BoardFileTest, EveryFaultIsReportedInFileOrder) {
    std::vector<std::string> errors;
    (void)Parsed("[voltages.car]\nkind = \"adc\"\ndevice = \"x\"\nbogus = 1\n[backlight]\nname = 7\n", errors);
    // The three lines come in file order. No "needs 'channel'" line is expected for the iio-less
    // car, so an unrecognised kind does not also bring the channel requirement.
    EXPECT_THAT(errors, ElementsAre("board.toml:2:8: voltages.car.kind: 'adc' is not iio, hwmon or power_supply",
                                    "board.toml:4:1: unknown key 'bogus' in [voltages.car]",
                                    "board.toml:6:8: backlight.name: expected a string, found an integer"));
}

TEST(BoardFileTest, AFileThatCannotBeReadIsNamedWithTheReason) {
    support::TempDir scratch("boardfile");
    std::vector<std::string> errors;
    board::Board board;
    // The path is under a fresh directory where nothing is created, so reading it fails with
    // ENOENT.
    EXPECT_FALSE(board::LoadBoardFile(scratch.Path() + "/absent.toml", board, errors));
    // The reason text is the system's message for ENOENT, and it follows the path just as given.
    EXPECT_THAT(errors, ElementsAre(scratch.Path() + "/absent.toml: cannot read: No such file or directory"));
}

TEST(BoardFileTest, AFileOnDiskIsNamedInItsErrors) {
    support::TempDir scratch("boardfile");
    const std::string path = scratch.Path() + "/board.toml";
    // The temporary ofstream is destroyed at the end of this statement. That flushes and closes
    // the file before LoadBoardFile reads it.
    std::ofstream(path) << "[front_panel]\nleds = [1]\n";
    std::vector<std::string> errors;
    board::Board board;
    EXPECT_FALSE(board::LoadBoardFile(path, board, errors));
    // LoadBoardFile puts the real path in place of the "board.toml" that the in-memory tests pass,
    // and keeps line:column.
    EXPECT_THAT(errors, ElementsAre(path + ":2:9: front_panel.leds: expected a string, found an integer"));
}

TEST(BoardFileTest, TheExampleBoardFileIsAGoodOne) {
    std::vector<std::string> errors;
    board::Board board;
    // BOARDHAL_EXAMPLE_BOARD is a path macro from the build. On failure, the whole error list is
    // printed so the faulty lines show.
    EXPECT_TRUE(board::LoadBoardFile(BOARDHAL_EXAMPLE_BOARD, board, errors)) << testing::PrintToString(errors);
    EXPECT_FALSE(board.frontPanelLeds.empty());
}

}  // namespace
