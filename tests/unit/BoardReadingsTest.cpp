// What boardhal reads: supply voltages through each kernel interface in
// the wire's units, the accelerometer's check, and which of the board
// file's devices the board lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "BoardFile.h"
#include "Conversions.h"
#include "Devices.h"
#include "FakeSysfs.h"
#include "Status.h"
#include "Sysfs.h"

using testing::ElementsAre;
using testsupport::FakeSysfs;

namespace {

struct WireCase {
    double volts;
    double multiplier;
    unsigned unitsPerVolt;
    std::uint16_t wire;
};

// Lets gtest name a failing case by its numbers, e.g. "3.045 V x 1 in 1/100 V", instead of dumping
// the struct's bytes.
void PrintTo(const WireCase& c, std::ostream* out) {
    *out << c.volts << " V x " << c.multiplier << " in 1/" << c.unitsPerVolt << " V";
}

class WireVoltageTest : public testing::TestWithParam<WireCase> {};

TEST_P(WireVoltageTest, RoundsToTheNearestUnitAndStaysInSixteenBits) {
    // WireVoltage multiplies volts by the multiplier and expresses the product in units of
    // 1/unitsPerVolt V. The cases below show that car values come in tenths and coin values in
    // hundredths of a volt.
    EXPECT_EQ(board::WireVoltage(GetParam().volts, GetParam().multiplier, GetParam().unitsPerVolt), GetParam().wire);
}

// Worked cases: 1.1454 × 11 = 12.5994 V, which is 125.994 tenths and rounds to 126. 3.045 V is
// 304.5 hundredths and rounds half up to 305, while 3.0449 gives 304.49 and rounds to 304. 0.04 V
// is 0.4 tenths and rounds to 0. A negative reading clamps to 0. 655.35 V is exactly 65535, the
// largest 16-bit value, and 700 V (70000) clamps to it.
INSTANTIATE_TEST_SUITE_P(Volts, WireVoltageTest,
                         testing::Values(WireCase{12.6, 1.0, board::kCarUnitsPerVolt, 126},
                                         WireCase{1.1454, 11.0, board::kCarUnitsPerVolt, 126},  // 12.5994 V
                                         WireCase{3.045, 1.0, board::kCoinUnitsPerVolt, 305},   // half up
                                         WireCase{3.0449, 1.0, board::kCoinUnitsPerVolt, 304},
                                         WireCase{0.04, 1.0, board::kCarUnitsPerVolt, 0},
                                         WireCase{-0.7, 1.0, board::kCarUnitsPerVolt, 0},
                                         WireCase{655.35, 1.0, board::kCoinUnitsPerVolt, 65535},
                                         WireCase{700.0, 1.0, board::kCoinUnitsPerVolt, 65535}));

// A board with one voltage input of each kind.
class VoltageReadingTest : public testing::Test {
protected:
    // Channel 0 has a scale of its own (0.5), but channel 1 has only the shared in_voltage_scale
    // (3.0). The hwmon and power_supply files hold raw integers that the tests below convert by
    // their units.
    VoltageReadingTest() {
        tree.Attribute("/sys/bus/iio/devices/iio:device0/in_voltage0_raw", "2048\n");
        tree.Attribute("/sys/bus/iio/devices/iio:device0/in_voltage0_scale", "0.5\n");
        tree.Attribute("/sys/bus/iio/devices/iio:device0/in_voltage1_raw", "1000\n");
        tree.Attribute("/sys/bus/iio/devices/iio:device0/in_voltage_scale", "3.0\n");
        tree.Attribute("/sys/class/hwmon/hwmon2/in3_input", "12340\n");
        tree.Attribute("/sys/class/power_supply/rtc-battery/voltage_now", "3050000\n");
    }

    // Sets only kind, device and channel, leaving scale and offset at their defaults so that the
    // driver's own attributes decide.
    static board::VoltageChannel Channel(board::VoltageKind kind, const std::string& device, unsigned channel) {
        board::VoltageChannel c;
        c.kind = kind;
        c.device = device;
        c.channel = channel;
        return c;
    }
    // Fails the test if ReadVolts reports a fault; -1 comes back only if ReadVolts never writes
    // the output.
    double Volts(const board::VoltageChannel& channel) {
        double volts = -1;
        const board::AttributeError fault = board::ReadVolts(sysfs, channel, volts);
        EXPECT_FALSE(fault.Failed()) << fault.Describe();
        return volts;
    }

    // Must be declared before sysfs, which is initialised from tree.Root() in member order.
    FakeSysfs tree;
    board::Sysfs sysfs{tree.Root()};
};

// 2048 raw × 0.5 = 1024 mV, which is 1.024 V.
TEST_F(VoltageReadingTest, AnIioChannelIsRawTimesItsScaleInMillivolts) {
    EXPECT_DOUBLE_EQ(Volts(Channel(board::VoltageKind::Iio, "iio:device0", 0)), 1.024);
}

// in_voltage1_scale is absent, so the shared 3.0 applies: 1000 × 3.0 = 3000 mV = 3.0 V.
TEST_F(VoltageReadingTest, AnIioChannelWithoutAScaleOfItsOwnTakesTheSharedOne) {
    EXPECT_DOUBLE_EQ(Volts(Channel(board::VoltageKind::Iio, "iio:device0", 1)), 3.0);
}

// (2048 + -48) × 0.5 = 1000 mV = 1.0 V; the offset is added before scaling, not after.
TEST_F(VoltageReadingTest, TheDriversOffsetIsAddedToTheRawReadingBeforeScaling) {
    tree.Attribute("/sys/bus/iio/devices/iio:device0/in_voltage0_offset", "-48\n");
    EXPECT_DOUBLE_EQ(Volts(Channel(board::VoltageKind::Iio, "iio:device0", 0)), 1.0);
}

// (2048 + 2) × 2.0 = 4100 mV = 4.1 V. The driver's scale of 0.5 and any driver offset play no part
// once the board file gives its own.
TEST_F(VoltageReadingTest, TheBoardFilesScaleAndOffsetReplaceTheDrivers) {
    board::VoltageChannel channel = Channel(board::VoltageKind::Iio, "iio:device0", 0);
    channel.scale = 2.0;
    channel.offset = 2;
    EXPECT_DOUBLE_EQ(Volts(channel), 4.1);
}

// 12340 mV from in3_input, where the channel number 3 picks the file name.
TEST_F(VoltageReadingTest, AHwmonInputIsInMillivolts) {
    EXPECT_DOUBLE_EQ(Volts(Channel(board::VoltageKind::Hwmon, "hwmon2", 3)), 12.34);
}

// voltage_now holds 3050000 µV, which is 3.05 V; the channel number is not used in this path.
TEST_F(VoltageReadingTest, APowerSupplysVoltageIsInMicrovolts) {
    EXPECT_DOUBLE_EQ(Volts(Channel(board::VoltageKind::PowerSupply, "rtc-battery", 0)), 3.05);
}

TEST_F(VoltageReadingTest, AnIioChannelWithNoScaleAnywhereCannotBeRead) {
    // With the shared scale gone as well, the fault names the channel's own scale file, the first
    // place looked, with ENOENT.
    tree.Remove("/sys/bus/iio/devices/iio:device0/in_voltage_scale");
    double volts = 0;
    const board::AttributeError fault =
        board::ReadVolts(sysfs, Channel(board::VoltageKind::Iio, "iio:device0", 1), volts);
    EXPECT_EQ(fault.error, ENOENT);
    EXPECT_EQ(fault.path, "/sys/bus/iio/devices/iio:device0/in_voltage1_scale");
}

TEST_F(VoltageReadingTest, AReadingThatIsNoNumberIsAFaultNamingItsText) {
    tree.Attribute("/sys/class/hwmon/hwmon2/in3_input", "twelve\n");
    double volts = 0;
    const board::AttributeError fault = board::ReadVolts(sysfs, Channel(board::VoltageKind::Hwmon, "hwmon2", 3), volts);
    // The trailing newline is stripped from the quoted text, and the path read is named first.
    EXPECT_EQ(fault.Describe(), "cannot read /sys/class/hwmon/hwmon2/in3_input: not a number: 'twelve'");
}

// `what` names the case. x, y and z are the raw texts written to the axis files, and status is
// what CheckAccelerometer must return.
struct AxisCase {
    const char* what;
    const char* x;
    const char* y;
    const char* z;
    int status;
};

void PrintTo(const AxisCase& c, std::ostream* out) { *out << c.what; }

// An accelerometer with a scale of 0.01 m/s² per count.
class AccelerometerFixture : public testing::Test {
protected:
    // Writes the shared scale of 0.01 m/s² per count and each raw axis with a trailing newline, as
    // the kernel would.
    void Axes(const char* x, const char* y, const char* z) const {
        const std::string device = "/sys/bus/iio/devices/iio:device1";
        tree.Attribute(device + "/in_accel_scale", "0.01\n");
        tree.Attribute(device + "/in_accel_x_raw", std::string(x) + "\n");
        tree.Attribute(device + "/in_accel_y_raw", std::string(y) + "\n");
        tree.Attribute(device + "/in_accel_z_raw", std::string(z) + "\n");
    }
    // Returns CheckAccelerometer's status; the magnitude it computes is thrown away, and fault is
    // filled only when a device error is reported.
    int Check(board::AttributeError& fault) {
        double magnitude = 0;
        return board::CheckAccelerometer(sysfs, accelerometer, magnitude, fault);
    }

    FakeSysfs tree;
    board::Sysfs sysfs{tree.Root()};
    // 0.1 is the allowed distance from 1 g. 1078 counts give 10.78 m/s², about 1.099 g, which
    // passes, and 1080 counts give about 1.101 g, which fails. upAxis and selfTest start unset,
    // and some tests assign them.
    board::Accelerometer accelerometer{"iio:device1", 0.1, std::nullopt, std::nullopt};
};

class AccelerometerCheckTest : public AccelerometerFixture, public testing::WithParamInterface<AxisCase> {};

TEST_P(AccelerometerCheckTest, PassesOnlyAtRestWithinTheTolerance) {
    Axes(GetParam().x, GetParam().y, GetParam().z);
    board::AttributeError fault;
    // Describe is printed so that an unexpected device error shows which file failed.
    EXPECT_EQ(Check(fault), GetParam().status) << fault.Describe();
}

// The check takes the length of the acceleration vector, so orientation does not matter here.
// Upside down gives sqrt(0.03² + 0.04² + 9.8²) ≈ 9.81 m/s², which passes. Shaken gives sqrt(6² +
// 6² + 9.81²) ≈ 12.97 m/s² ≈ 1.32 g, and falling gives 0, and both fail.
INSTANTIATE_TEST_SUITE_P(
    Readings, AccelerometerCheckTest,
    testing::Values(AxisCase{"flat", "0", "0", "981", board::status::kDone},
                    AxisCase{"upside down", "3", "-4", "-980", board::status::kDone},
                    AxisCase{"on its side", "981", "0", "0", board::status::kDone},
                    AxisCase{"just inside the tolerance", "0", "0", "1078", board::status::kDone},  // 1.099 g
                    AxisCase{"just outside the tolerance", "0", "0", "1080", board::status::kCheckFailed},
                    AxisCase{"shaken", "600", "600", "981", board::status::kCheckFailed},
                    AxisCase{"falling", "0", "0", "0", board::status::kCheckFailed},
                    AxisCase{"an axis that is no number", "0", "x", "981", board::status::kDeviceError}),
    [](const testing::TestParamInfo<AxisCase>& info) {
        // Builds a test name by dropping spaces and capitalising each word, e.g. "just inside the
        // tolerance" becomes "JustInsideTheTolerance". c[-1] is read only when name is non-empty,
        // so c is then past the first character.
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c) {
            if (*c != ' ') name += name.empty() || c[-1] == ' ' ? static_cast<char>(std::toupper(*c)) : *c;
        }
        return name;
    });

// Only the x, y, z and status of `axes` are used; its `what` is left empty.
struct UprightCase {
    const char* what;
    board::UpAxis up;
    AxisCase axes;
};

void PrintTo(const UprightCase& c, std::ostream* out) { *out << c.what; }

class AccelerometerUprightTest : public AccelerometerFixture, public testing::WithParamInterface<UprightCase> {};

// With the axis that points up in the board file, a board at rest that is
// tilted or upside down fails too.
TEST_P(AccelerometerUprightTest, PassesOnlyWhenTheUpAxisReadsOneG) {
    const UprightCase& c = GetParam();
    // Set before the axes and the check, so that CheckAccelerometer also sees which axis must
    // point up.
    accelerometer.upAxis = c.up;
    Axes(c.axes.x, c.axes.y, c.axes.z);
    board::AttributeError fault;
    EXPECT_EQ(Check(fault), c.axes.status) << fault.Describe();
}

// Axis index 2 is z with sign +1. kYDown is index 1 (y) with sign -1, as the "mounted with y down"
// case passes only when y reads -981.
constexpr board::UpAxis kZUp{2, 1};
constexpr board::UpAxis kYDown{1, -1};

// A tilt of 20° gives y = 981·sin 20° ≈ 336 and z = 981·cos 20° ≈ 922, which passes, while 30°
// (490, 850) fails, so the allowed tilt lies between the two. Upside down and on its side keep a
// magnitude of 1 g yet fail, because the up axis does not read +1 g.
INSTANTIATE_TEST_SUITE_P(
    Readings, AccelerometerUprightTest,
    testing::Values(UprightCase{"flat", kZUp, {"", "0", "0", "981", board::status::kDone}},
                    UprightCase{"tilted by 20 degrees", kZUp, {"", "0", "336", "922", board::status::kDone}},
                    UprightCase{"tilted by 30 degrees", kZUp, {"", "0", "490", "850", board::status::kCheckFailed}},
                    UprightCase{"upside down", kZUp, {"", "0", "0", "-981", board::status::kCheckFailed}},
                    UprightCase{"on its side", kZUp, {"", "981", "0", "0", board::status::kCheckFailed}},
                    UprightCase{"mounted with y down", kYDown, {"", "0", "-981", "0", board::status::kDone}},
                    UprightCase{
                        "mounted with y down but y up", kYDown, {"", "0", "981", "0", board::status::kCheckFailed}}),
    [](const testing::TestParamInfo<UprightCase>& info) {
        // The same naming as for the check cases: spaces dropped and each word capitalised.
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c) {
            if (*c != ' ') name += name.empty() || c[-1] == ' ' ? static_cast<char>(std::toupper(*c)) : *c;
        }
        return name;
    });

TEST_F(AccelerometerCheckTest, AnUnreadableAxisIsADeviceErrorNamingIt) {
    Axes("0", "0", "981");
    // Unusable makes the attribute impossible to read; the message that follows shows it failing
    // with "Is a directory".
    tree.Unusable("/sys/bus/iio/devices/iio:device1/in_accel_y_raw");
    board::AttributeError fault;
    EXPECT_EQ(Check(fault), board::status::kDeviceError);
    // The fault names the first axis that could not be read, y, not just the device.
    EXPECT_EQ(fault.Describe(), "cannot read /sys/bus/iio/devices/iio:device1/in_accel_y_raw: Is a directory");
}

TEST_F(AccelerometerCheckTest, AnAxisScaleOfItsOwnWinsOverTheSharedOne) {
    Axes("0", "0", "98100");
    // 98100 × 0.0001 = 9.81 m/s², which passes. With the shared 0.01 it would be 981 m/s² and
    // fail, so the per-axis scale must be the one used.
    tree.Attribute("/sys/bus/iio/devices/iio:device1/in_accel_z_scale", "0.0001\n");
    board::AttributeError fault;
    EXPECT_EQ(Check(fault), board::status::kDone) << fault.Describe();
}

TEST_F(AccelerometerCheckTest, TheDriversSelfTestDecidesWhenTheBoardFileSaysSo) {
    const std::string attribute = "/sys/bus/iio/devices/iio:device1/selftest";
    // With a self-test given, the check writes to the named attribute and compares what it then
    // reads with `pass`. The "7" placed below is overwritten by the write.
    accelerometer.selfTest = board::SelfTest{"selftest", "1", "0"};
    tree.Attribute(attribute, "7\n");
    board::AttributeError fault;
    // A fake file keeps what was written: "1", which is not the pass value.
    EXPECT_EQ(Check(fault), board::status::kCheckFailed);
    // Now the written value and the pass value agree, so the read-back matches.
    accelerometer.selfTest->pass = "1";
    EXPECT_EQ(Check(fault), board::status::kDone);
    // The write itself now fails, which is reported as "cannot write" rather than as a failed
    // check.
    tree.Unusable(attribute);
    EXPECT_EQ(Check(fault), board::status::kDeviceError);
    EXPECT_EQ(fault.Describe(), "cannot write " + attribute + ": Is a directory");
}

// "absent" appears three times, as a front-panel LED, a dark LED and a camera LED, yet it is
// reported once. The car channel's raw file exists and the coin channel's does not, so the report
// names the exact raw file. The missing accelerometer is reported by its device directory.
TEST(BoardAvailabilityTest, EachMissingDeviceIsReportedOnceWithThePathLooked) {
    FakeSysfs tree;
    tree.Led("present", 1, 0, "[none]");
    tree.Attribute("/sys/bus/iio/devices/iio:device0/in_voltage0_raw", "1\n");
    board::Board board;
    board.frontPanelLeds = {"present", "absent"};
    board.darkLeds = board.frontPanelLeds;
    board.cameraLeds[0] = {"absent"};
    board.backlight = "panel";
    board.car = board::VoltageChannel{board::VoltageKind::Iio, "iio:device0", 0, 1.0, {}, {}};
    board.coin = board::VoltageChannel{board::VoltageKind::Iio, "iio:device0", 1, 1.0, {}, {}};
    board.accelerometer = board::Accelerometer{"iio:device1", 0.1, std::nullopt, std::nullopt};

    const board::Availability found = board::FindDevices(board::Sysfs(tree.Root()), board);
    // The report lists LEDs, then the backlight, then the voltage channels, then the
    // accelerometer, in the order ElementsAre requires.
    EXPECT_THAT(found.report, ElementsAre("absent: not found (/sys/class/leds/absent)",
                                          "panel: not found (/sys/class/backlight/panel)",
                                          "iio:device0: not found (/sys/bus/iio/devices/iio:device0/in_voltage1_raw)",
                                          "iio:device1: not found (/sys/bus/iio/devices/iio:device1)"));
    EXPECT_THAT(found.missingLeds, ElementsAre("absent"));
    // Each flag records whether that device was found, so later code can skip what is missing.
    EXPECT_FALSE(found.backlight);
    EXPECT_TRUE(found.car);
    EXPECT_FALSE(found.coin);
    EXPECT_FALSE(found.accelerometer);
}

}  // namespace
