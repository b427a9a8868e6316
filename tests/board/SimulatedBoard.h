// The board that the descriptions beside this file make (*.umockdev) and
// board.toml names, as the tests find it: each fact of those files named
// once, and what "put back as found" means for it.
#pragma once

#include <gtest/gtest.h>
#include <linux/input.h>

#include <string>
#include <vector>

#include "BoardTestbed.h"
#include "PressTable.h"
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

// panel-keys.umockdev and camera-keys.umockdev: the input devices, their
// nodes, sysfs devices and udev links.
struct BoardInput {
    std::string node;
    std::string sysPath;  // the input device (its event node's parent)
    std::string name;     // its driver's
    std::string link;     // udev's stable path, which board.toml gives for the keypad
};

inline const BoardInput& PanelKeys() {
    static const BoardInput panel{"/dev/input/event0", "/sys/devices/platform/gpio-keys/input/input0", "gpio-keys",
                                  "/dev/input/by-path/platform-gpio-keys-event"};
    return panel;
}

inline const BoardInput& CameraKeys() {
    static const BoardInput keypad{"/dev/input/event1", "/sys/devices/platform/camera-keys/input/input1", "camera-keys",
                                   "/dev/input/by-path/platform-camera-keys-event"};
    return keypad;
}

// A device's description (DEVICE.umockdev) with its node renamed to
// `node`: a device plugged in again gets a new one.
inline std::string DescriptionAs(const std::string& device, const BoardInput& input, const std::string& node) {
    std::string text = ReadFile(support::BoardTestFile(device + ".umockdev"));
    const std::string from = input.node.substr(input.node.find_last_of('/') + 1);
    const std::string to = node.substr(node.find_last_of('/') + 1);
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The key board.toml maps to the button of a press.
inline unsigned KeyOf(const Press& press) {
    struct Mapped {
        const char* port;
        const char* button;
        unsigned code;
    };
    static const std::vector<Mapped> keys = {{"", "Power", KEY_POWER},
                                             {"", "Menu", KEY_MENU},
                                             {"", "Up", KEY_UP},
                                             {"", "Down", KEY_DOWN},
                                             {"", "Select", KEY_ENTER},
                                             {"", "Back", KEY_BACK},
                                             {"Front", "Snapshot", KEY_CAMERA},
                                             {"Front", "Record", KEY_RECORD},
                                             {"Front", "Pair", KEY_CONNECT},
                                             {"Rear", "Snapshot", KEY_F1},
                                             {"Rear", "Record", KEY_F2},
                                             {"Rear", "Pair", KEY_F3},
                                             {"Left", "Snapshot", KEY_F4},
                                             {"Left", "Record", KEY_F5},
                                             {"Left", "Pair", KEY_F6},
                                             {"Right", "Snapshot", BTN_0},
                                             {"Right", "Record", BTN_1},
                                             {"Right", "Pair", BTN_2}};
    const std::string port = press.port != nullptr ? press.port : "";
    for (const Mapped& key : keys) {
        if (port == key.port && std::string(press.button) == key.button) return key.code;
    }
    ADD_FAILURE() << "board.toml maps no key to " << port << " " << press.button;
    return 0;
}

// The device whose key a press is.
inline const BoardInput& DeviceOf(const Press& press) { return press.port == nullptr ? PanelKeys() : CameraKeys(); }

// A case's presses on one device as its events.
inline std::vector<InputEventAt> EventsOn(const BoardInput& device, const std::vector<Press>& presses) {
    std::vector<InputEventAt> events;
    for (const Press& press : presses) {
        if (&DeviceOf(press) != &device) continue;
        for (const InputEventAt& event : KeyFrame(press.atMs, KeyOf(press), !press.up)) events.push_back(event);
    }
    return events;
}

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
