// boardhal --probe on a fake board: what it lists, and that what it prints
// is a board file mapping the devices it found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/input.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "FakeSysfs.h"
#include "Probe.h"
#include "Sysfs.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::FakeSysfs;

namespace {

class BoardProbeTest : public testing::Test {
protected:
    // Besides one device of each kind, there are two things the probe should leave out: the mains
    // supply, which has only an online file and no voltage, and mouse0, which has no key
    // capabilities.
    BoardProbeTest() {
        tree.Led("panel:green:power", 255, 0, "none [heartbeat]");
        tree.Led("camera:front:ir", 100, 0, "[none]");
        tree.Backlight("panel", 1000, 500);
        // Three voltage channels share in_voltage_scale 0.5, except channel 1, whose own scale of
        // 2.0 takes precedence, as the listing expects.
        const std::string adc = "/sys/bus/iio/devices/iio:device0";
        tree.Attribute(adc + "/name", "ads1015\n");
        tree.Attribute(adc + "/in_voltage0_raw", "100\n");
        tree.Attribute(adc + "/in_voltage1_raw", "200\n");
        tree.Attribute(adc + "/in_voltage10_raw", "300\n");
        tree.Attribute(adc + "/in_voltage_scale", "0.5\n");
        tree.Attribute(adc + "/in_voltage1_scale", "2.0\n");
        const std::string accel = "/sys/bus/iio/devices/iio:device1";
        tree.Attribute(accel + "/name", "lis3dh\n");
        tree.Attribute(accel + "/in_accel_x_raw", "0\n");
        tree.Attribute(accel + "/in_accel_scale", "0.0096\n");
        tree.Attribute("/sys/class/hwmon/hwmon0/name", "ina219\n");
        tree.Attribute("/sys/class/hwmon/hwmon0/in1_input", "12000\n");
        // voltage_now is in microvolts, and the listing shows it unchanged with a uV unit.
        tree.Attribute("/sys/class/power_supply/coin/voltage_now", "3050000\n");
        tree.Attribute("/sys/class/power_supply/mains/online", "1\n");
        // Words are read from the right. "0" covers codes 0–63. In the middle word, hex
        // 10000000000000 is bit 52, so 64 + 52 = 116. In the left word, hex 800 is bit 11, so 128
        // + 11 = 139.
        tree.Attribute("/sys/class/input/event0/device/name", "gpio-keys\n");
        // A 64-bit kernel's words: KEY_POWER (116) and KEY_MENU (139).
        tree.Attribute("/sys/class/input/event0/device/capabilities/key", "800 10000000000000 0\n");
        tree.Attribute("/dev/input/event0", "");  // no input device: the ioctl fails, sysfs tells
        tree.Directory("/sys/class/input/mouse0");
    }

    FakeSysfs tree;
};

TEST_F(BoardProbeTest, ListsEveryDeviceWithWhatABoardFileNeeds) {
    // Every listed device line begins with "#   ", so the listing stays as comments in the board
    // file the probe prints.
    const std::string text = board::Probe(board::Sysfs(tree.Root()));
    EXPECT_THAT(text, HasSubstr("#   panel:green:power  max_brightness 255  trigger heartbeat\n"));
    EXPECT_THAT(text, HasSubstr("#   camera:front:ir  max_brightness 100  trigger none\n"));
    EXPECT_THAT(text, HasSubstr("#   panel  max_brightness 1000\n"));
    EXPECT_THAT(text, HasSubstr("#   iio:device0 \"ads1015\"\n"
                                "#     voltage channel 0  scale 0.5 mV per count\n"
                                "#     voltage channel 1  scale 2.0 mV per count\n"
                                "#     voltage channel 10  scale 0.5 mV per count\n"));
    EXPECT_THAT(text, HasSubstr("#     accelerometer x y z  scale 0.0096 m/s2 per count\n"));
    EXPECT_THAT(text, HasSubstr("#   hwmon0 \"ina219\"\n#     in1_input 12000 mV\n"));
    EXPECT_THAT(text, HasSubstr("#   coin  voltage_now 3050000 uV\n"));
    EXPECT_THAT(text, testing::Not(HasSubstr("mains")));
    EXPECT_THAT(text, HasSubstr("#   event0 \"gpio-keys\"  keys KEY_POWER (116) KEY_MENU (139)\n"));
    EXPECT_THAT(text, testing::Not(HasSubstr("mouse0")));
}

TEST_F(BoardProbeTest, PrintsABoardFileThatMapsWhatItFound) {
    std::vector<std::string> errors;
    board::Board board;
    // The probe's text must parse as a board file. The errors are printed on failure so the
    // offending line shows.
    ASSERT_TRUE(board::ParseBoard(board::Probe(board::Sysfs(tree.Root())), "probe", board, errors))
        << testing::PrintToString(errors);
    // The probe offers both LEDs as front panel, the camera LED first. Of the ADC's channels, it
    // maps channel 0 to the car value and channel 1 to the coin value.
    EXPECT_THAT(board.frontPanelLeds, ElementsAre("camera:front:ir", "panel:green:power"));
    EXPECT_EQ(board.backlight, "panel");
    ASSERT_TRUE(board.car && board.coin && board.accelerometer);
    EXPECT_EQ(board.car->device, "iio:device0");
    EXPECT_EQ(board.car->channel, 0u);
    EXPECT_EQ(board.coin->channel, 1u);
    EXPECT_EQ(board.accelerometer->device, "iio:device1");
    ASSERT_EQ(board.inputs.size(), 1u);
    EXPECT_EQ(board.inputs[0].name, "gpio-keys");
    ASSERT_EQ(board.inputs[0].keys.size(), 2u);
    EXPECT_EQ(board.inputs[0].keys[0].code, static_cast<unsigned>(KEY_POWER));
    EXPECT_EQ(board.inputs[0].keys[0].button.Describe(), "power");
    EXPECT_EQ(board.inputs[0].keys[1].code, static_cast<unsigned>(KEY_MENU));
    EXPECT_EQ(board.inputs[0].keys[1].button.Describe(), "menu");
}

// Two devices of one driver share its name: the one udev gave a stable
// path is offered by it, the other is left commented out, and a device
// with none of the usual keys too.
TEST_F(BoardProbeTest, ADeviceThatItsNameCannotTellApartIsOfferedByItsStablePath) {
    // Creates an input device with a name and a key bitmap. It also creates an empty file at its
    // /dev node, so the ioctl fails and sysfs is read instead.
    const auto keys = [&](const std::string& node, const std::string& name, const std::string& bitmap) {
        tree.Attribute("/sys/class/input/" + node + "/device/name", name + "\n");
        tree.Attribute("/sys/class/input/" + node + "/device/capabilities/key", bitmap + "\n");
        tree.Attribute("/dev/input/" + node, "");
    };
    keys("event1", "gpio-keys", "8000000000 0");  // KEY_UP (103), in 64-bit words
    keys("event2", "gpio-keys", "100000000000 0");  // KEY_DOWN (108)
    keys("event3", "keypad", "10");                 // KEY_3 (4): no button's usual key
    tree.Directory("/dev/input/by-path");
    // This is a relative link inside by-path that points at event1. The probe reports the link's
    // full path under that device.
    std::filesystem::create_symlink("../event1", tree.Root() + "/dev/input/by-path/platform-keys-event");
    const std::string text = board::Probe(board::Sysfs(tree.Root()));
    EXPECT_THAT(text, HasSubstr("#   event1 \"gpio-keys\"  keys KEY_UP (103)\n"
                                "#     /dev/input/by-path/platform-keys-event\n"));
    std::vector<std::string> errors;
    board::Board board;
    ASSERT_TRUE(board::ParseBoard(text, "probe", board, errors)) << testing::PrintToString(errors) << text;
    // Only event1, which has a stable path, gets a live section. event0 and event2 share the
    // gpio-keys name and have no link, so they are commented out. event3's name is unique, but
    // none of its keys is a usual button key, so it is commented out too, name included.
    ASSERT_EQ(board.inputs.size(), 1u) << text;
    EXPECT_EQ(board.inputs[0].path, "/dev/input/by-path/platform-keys-event");
    EXPECT_THAT(text, HasSubstr("# [buttons.event0]  # \"gpio-keys\"\n"));
    EXPECT_THAT(text, HasSubstr("# [buttons.event2]  # \"gpio-keys\"\n"));
    EXPECT_THAT(text, HasSubstr("# [buttons.event3]  # \"keypad\"\n# name = \"keypad\"\n"));
}

TEST(BoardProbeEmptyTest, ABoardWithNothingStillGetsAValidBoardFile) {
    FakeSysfs tree;
    // Even with nothing found, the probe prints a text that parses, with no backlight, car or
    // accelerometer set.
    const std::string text = board::Probe(board::Sysfs(tree.Root()));
    EXPECT_THAT(text, HasSubstr("# LEDs (/sys/class/leds): none\n"));
    std::vector<std::string> errors;
    board::Board board;
    EXPECT_TRUE(board::ParseBoard(text, "probe", board, errors)) << testing::PrintToString(errors);
    EXPECT_FALSE(board.backlight || board.car || board.accelerometer);
}

// A bitmap text, the word width it is read with, and the codes expected from it in ascending
// order.
struct Bitmap {
    const char* text;
    unsigned bitsPerWord;
    std::vector<unsigned> codes;
};

void PrintTo(const Bitmap& c, std::ostream* out) { *out << '"' << c.text << "\" in " << c.bitsPerWord << "-bit words"; }

class KeyBitmapTest : public testing::TestWithParam<Bitmap> {};

TEST_P(KeyBitmapTest, NamesTheCodeOfEverySetBitCountingWordsFromTheRight) {
    // Each hex word in the text is a word of the bitmap, the most significant one first. The word
    // i places from the right covers codes from i × width upward. For example, "100000 0 0 0" at
    // 32 bits has hex 100000, which is bit 20, in word 3: 96 + 20 = 116.
    EXPECT_EQ(board::KeyCodesFromBitmap(GetParam().text, GetParam().bitsPerWord), GetParam().codes);
}

// "3 80000000" at 32 bits gives 31 from the right word's top bit, then 32 and 33 from the left
// word's bits 0 and 1. Empty text or "0" gives no codes.
INSTANTIATE_TEST_SUITE_P(Bitmaps, KeyBitmapTest,
                         testing::Values(Bitmap{"", 64, {}}, Bitmap{"0", 64, {}}, Bitmap{"1", 64, {0}},
                                         Bitmap{"10000000000000 0", 64, {116}}, Bitmap{"100000 0 0 0", 32, {116}},
                                         Bitmap{"800 10000000000000 0", 64, {116, 139}},
                                         Bitmap{"3 80000000", 32, {31, 32, 33}}));

}  // namespace
