// The board that the descriptions beside this file make (*.umockdev) and
// board.toml names, as the tests find it: each fact of those files named
// once, and what "put back as found" means for it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BoardTestbed.h"
#include "Waits.h"

namespace testsupport {

struct BoardLed {
    std::string name;
    LedState asFound;
    std::string maxBrightness;
};

// panel-leds.umockdev: power lit by its default-on trigger, status off,
// the menu key's light dimmed by hand. Also the dark-mode LEDs.
inline const std::vector<BoardLed>& PanelLeds() {
    static const std::vector<BoardLed> leds{{"panel:green:power", {"default-on", "255"}, "255"},
                                            {"panel:amber:status", {"none", "0"}, "255"},
                                            {"panel:blue:menu", {"none", "40"}, "100"}};
    return leds;
}

// camera-leds.umockdev: one LED per port, all off.
inline const BoardLed& CameraLed(const std::string& port) {
    static const std::vector<BoardLed> leds{{"camera:front:ir", {"none", "0"}, "255"},
                                            {"camera:rear:ir", {"none", "0"}, "255"},
                                            {"camera:left:ir", {"none", "0"}, "255"},
                                            {"camera:right:ir", {"none", "0"}, "255"}};
    for (const BoardLed& led : leds) {
        if (led.name == "camera:" + port + ":ir") return led;
    }
    ADD_FAILURE() << "no camera port " << port;
    return leds.front();
}

// backlight.umockdev: max_brightness 1000, found at half of it.
inline const std::string& BacklightAsFound() {
    static const std::string value = "500";
    return value;
}

// adc.umockdev and accelerometer.umockdev: each channel's attribute.
inline std::string AdcAttribute(const std::string& name) { return "/sys/bus/iio/devices/iio:device0/" + name; }
inline std::string AccelAttribute(const std::string& name) { return "/sys/bus/iio/devices/iio:device1/" + name; }

// An LED is as found when the same trigger drives it and, with none, it has
// the same brightness. Another trigger sets the brightness itself (which is
// why boardhal writes only the trigger back); the testbed has no kernel to
// do that, so its brightness attribute shows the last value written.
inline bool IsAsFound(const BoardTestbed& board, const BoardLed& led) {
    const LedState now = board.Led(led.name);
    return now.trigger == led.asFound.trigger &&
           (led.asFound.trigger != "none" || now.brightness == led.asFound.brightness);
}

inline bool BoardIsAsFound(const BoardTestbed& board) {
    for (const BoardLed& led : PanelLeds()) {
        if (!IsAsFound(board, led)) return false;
    }
    for (const char* port : {"front", "rear", "left", "right"}) {
        if (!IsAsFound(board, CameraLed(port))) return false;
    }
    return board.Attribute(BacklightBrightness()) == BacklightAsFound();
}

// Waits (bounded) until the board is back as found; names what is not.
inline void ExpectBoardPutBack(const BoardTestbed& board) {
    if (Eventually([&] { return BoardIsAsFound(board); }, Scaled(milliseconds(10000)))) return;
    for (const BoardLed& led : PanelLeds()) {
        EXPECT_TRUE(IsAsFound(board, led)) << led.name << " is " << ::testing::PrintToString(board.Led(led.name));
    }
    for (const char* port : {"front", "rear", "left", "right"}) {
        const BoardLed& led = CameraLed(port);
        EXPECT_TRUE(IsAsFound(board, led)) << led.name << " is " << ::testing::PrintToString(board.Led(led.name));
    }
    EXPECT_EQ(BacklightAsFound(), board.Attribute(BacklightBrightness()));
}

}  // namespace testsupport
