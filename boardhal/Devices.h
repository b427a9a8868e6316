// The kernel's device interfaces as boardhal uses them: where each kind of
// device lives, which attributes it reads and writes, and what a reading
// means. Everything goes through a Sysfs, and every failure comes back as
// an AttributeError naming the attribute, for the log.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Sysfs.h"

namespace board {

namespace kernel {
constexpr char kLeds[] = "/sys/class/leds";
constexpr char kBacklights[] = "/sys/class/backlight";
constexpr char kIioDevices[] = "/sys/bus/iio/devices";
constexpr char kHwmon[] = "/sys/class/hwmon";
constexpr char kPowerSupplies[] = "/sys/class/power_supply";
constexpr char kInputClass[] = "/sys/class/input";
constexpr char kInputNodes[] = "/dev/input";

constexpr char kBrightness[] = "brightness";
constexpr char kMaxBrightness[] = "max_brightness";
constexpr char kTrigger[] = "trigger";
// The trigger that leaves an LED's brightness to whoever writes it.
constexpr char kNoTrigger[] = "none";
}  // namespace kernel

std::string LedPath(const std::string& name);
std::string BacklightPath(const std::string& name);
std::string IioPath(const std::string& device);

// An attribute that could not be used; `error` 0 when all went well.
struct AttributeError {
    const char* action = "read";
    std::string path;
    int error = 0;
    std::string detail;  // instead of the errno text, when the text was the trouble

    bool Failed() const { return error != 0; }
    std::string Describe() const;  // "cannot write PATH: Permission denied"
};

// An attribute's value read as a number (an integer or a decimal).
AttributeError ReadNumber(const Sysfs& sysfs, const std::string& path, double& value);
AttributeError ReadInteger(const Sysfs& sysfs, const std::string& path, long& value);

struct LedState {
    std::string trigger = kernel::kNoTrigger;
    long brightness = 0;
};

// The trigger in effect: the bracketed name in the kernel's list
// ("none [timer] heartbeat"). A file without brackets, as a fake tree
// leaves it after a write, holds just the name written; anything else
// unbracketed counts as no trigger.
std::string ActiveTrigger(const std::string& triggerText);

AttributeError ReadLed(const Sysfs& sysfs, const std::string& led, LedState& state);
// Trigger none first (removing a trigger may switch the LED off), then the
// brightness.
AttributeError DriveLed(Sysfs& sysfs, const std::string& led, long brightness);
// Saved trigger none: the trigger, then the saved brightness. Another
// trigger: only the trigger, which drives the brightness itself (writing
// the brightness would remove it again).
AttributeError RestoreLed(Sysfs& sysfs, const std::string& led, const LedState& saved);
AttributeError SetBacklight(Sysfs& sysfs, const std::string& backlight, long brightness);

// A voltage channel's reading in volts, before the board's divider.
AttributeError ReadVolts(const Sysfs& sysfs, const VoltageChannel& channel, double& volts);

// The accelerometer check: status::kDone, kCheckFailed or kDeviceError
// (with `fault` saying which attribute); `magnitudeG` is what a rest check
// measured.
int CheckAccelerometer(Sysfs& sysfs, const Accelerometer& accelerometer, double& magnitudeG, AttributeError& fault);

// What of the board file the board lacks, found once at start.
struct Availability {
    std::set<std::string> missingLeds;
    bool backlight = false;
    bool car = false;
    bool coin = false;
    bool accelerometer = false;
    // One line each, "DEVICE: not found (PATH)", each said once.
    std::vector<std::string> report;
};
Availability FindDevices(const Sysfs& sysfs, const Board& board);

}  // namespace board
