// The board file: which of the board's kernel devices stand for which of
// the device's functions (front-panel and camera-port LEDs, the panel
// backlight, what dark mode sets, the car and coin voltage channels, the
// accelerometer, the buttons). A TOML file, /etc/boardhal/board.toml unless told
// otherwise; boardhal/board.toml is the commented example.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace board {

constexpr char kDefaultBoardFile[] = "/etc/boardhal/board.toml";

// Camera ports in the order of their wire numbers (e_CameraPort).
constexpr std::size_t kCameraPorts = 4;
constexpr std::array<const char*, kCameraPorts> kPortNames = {"front", "rear", "left", "right"};

// The buttons as the board file names them, in the order of their wire
// numbers (FrontPanelInputItem::e_Button, CameraButtonInputItem::e_CameraButton).
constexpr std::size_t kFrontPanelButtons = 6;
constexpr std::array<const char*, kFrontPanelButtons> kFrontPanelButtonNames = {"power", "menu",   "up",
                                                                                "down",  "select", "back"};
constexpr std::size_t kCameraButtons = 3;
constexpr std::array<const char*, kCameraButtons> kCameraButtonNames = {"snapshot", "record", "pair"};

enum class VoltageKind {
    Iio,          // /sys/bus/iio/devices/DEVICE/in_voltageN_raw, _scale, _offset (mV)
    Hwmon,        // /sys/class/hwmon/DEVICE/inN_input (mV)
    PowerSupply,  // /sys/class/power_supply/DEVICE/voltage_now (µV)
};

struct VoltageChannel {
    VoltageKind kind = VoltageKind::Iio;
    std::string device;
    unsigned channel = 0;
    double multiplier = 1.0;  // the divider in front of the converter
    // IIO only: replace what the driver says (a driver that has no scale
    // attribute, or a calibrated board).
    std::optional<double> scale;
    std::optional<double> offset;
};

// A driver's own self-test: write `write` to the device's `attribute`, read
// it back; `pass` means it passed.
struct SelfTest {
    std::string attribute;
    std::string write;
    std::string pass;
};

// The accelerometer axis that points up when the board stands as mounted:
// at rest it reads +1 g there.
struct UpAxis {
    int index = 2;  // x, y, z
    int sign = 1;
};

struct Accelerometer {
    std::string device;  // an IIO device
    double toleranceG = 0.1;
    std::optional<SelfTest> selfTest;  // instead of the rest check
    std::optional<UpAxis> upAxis;      // also checks the board is upright
};

// One of the device's buttons: a front-panel button, or a camera port's.
struct Button {
    enum class Group { FrontPanel, Camera };
    Group group = Group::FrontPanel;
    unsigned port = 0;    // a camera button's port (its wire number)
    unsigned number = 0;  // its wire number within its group

    bool operator==(const Button& other) const {
        return group == other.group && port == other.port && number == other.number;
    }
    // "power", "front.snapshot": as the board file names it.
    std::string Describe() const;
};

// A key of an input device that stands for a button.
struct ButtonKey {
    unsigned code = 0;  // KEY_* or BTN_*
    Button button;
};

// An input device with some of the buttons, found by the name its driver
// gives it or by a stable path (a link udev makes, /dev/input/by-path/...).
struct InputDevice {
    std::string name;  // the driver's name; empty when found by path
    std::string path;  // under /dev/input; empty when found by name
    std::vector<ButtonKey> keys;

    // The diagnostic mode grabs the devices that have front-panel buttons.
    bool HasFrontPanelButtons() const;
    // Its name, or its path: what the board file says.
    const std::string& Describe() const { return name.empty() ? path : name; }
};

struct Board {
    std::vector<std::string> frontPanelLeds;
    std::array<std::vector<std::string>, kCameraPorts> cameraLeds;
    std::optional<std::string> backlight;
    long darkBacklight = 0;
    std::vector<std::string> darkLeds;  // the front-panel LEDs unless the file says
    std::optional<VoltageChannel> car;
    std::optional<VoltageChannel> coin;
    unsigned voltagePeriodMs = 1000;
    std::optional<Accelerometer> accelerometer;
    std::vector<InputDevice> inputs;
};

// Reads the board file at `path`. False when it cannot be used, with one
// line per fault in `errors`, in file order: "FILE:LINE:COLUMN: what".
bool LoadBoardFile(const std::string& path, Board& board, std::vector<std::string>& errors);
// The same for text already read; `fileName` is what the errors name.
bool ParseBoard(const std::string& text, const std::string& fileName, Board& board, std::vector<std::string>& errors);

}  // namespace board
