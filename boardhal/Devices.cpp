/*
 * Reads and writes the board's kernel attributes through Sysfs and turns each failure into an
 * AttributeError that names the action, the path and either the errno or a detail text. Numbers
 * are parsed strictly: the whole text must be a number, or the error is EINVAL and quotes the
 * text. IIO voltages and accelerometer axes combine raw, offset and scale, and each channel's own
 * attribute is tried before the shared one. LEDs are driven by clearing their trigger before
 * writing brightness, and are restored to their saved trigger or brightness. FindDevices probes
 * each named device and adds a report line for each missing one.
 */
#include "Devices.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "Conversions.h"
#include "ErrnoText.h"
#include "Status.h"

namespace board {

namespace {

std::string Join(const std::string& directory, const std::string& name) { return directory + "/" + name; }

AttributeError ReadText(const Sysfs& sysfs, const std::string& path, std::string& text) {
    return AttributeError{"read", path, sysfs.Read(path, text), {}};
}

AttributeError Write(Sysfs& sysfs, const std::string& path, const std::string& value) {
    return AttributeError{"write", path, sysfs.Write(path, value), {}};
}

AttributeError NotANumber(const std::string& path, const std::string& text) {
    return AttributeError{"read", path, EINVAL, "not a number: '" + text + "'"};
}

// The first of `paths` that exists, read as a number. A missing one is
// `fallback` when given, otherwise the error of the first path.
AttributeError ReadFirstNumber(const Sysfs& sysfs, std::initializer_list<std::string> paths, const double* fallback,
                               double& value) {
    for (const std::string& path : paths) {
        AttributeError result = ReadNumber(sysfs, path, value);
        // Only a missing file moves on to the next path. Success, or any other error such as
        // EACCES or a non-number, ends the search; so if in_voltage0_scale is missing, the shared
        // in_voltage_scale is used.
        if (result.error != ENOENT) return result;
    }
    if (fallback != nullptr) {
        value = *fallback;
        return AttributeError{};
    }
    // The error names the first, most specific, path.
    return AttributeError{"read", *paths.begin(), ENOENT, {}};
}

std::string VoltageAttribute(const VoltageChannel& channel) {
    const std::string number = std::to_string(channel.channel);
    switch (channel.kind) {
        // Channel 2 of an IIO device is IioPath(device)/in_voltage2_raw; hwmon channel 1 is
        // inN_input with N = 1. A power supply ignores the channel number.
        case VoltageKind::Iio: return Join(IioPath(channel.device), "in_voltage" + number + "_raw");
        case VoltageKind::Hwmon: return Join(Join(kernel::kHwmon, channel.device), "in" + number + "_input");
        case VoltageKind::PowerSupply: break;
    }
    // PowerSupply falls through to here; so does any value outside the enum.
    return Join(Join(kernel::kPowerSupplies, channel.device), "voltage_now");
}

std::string VoltageDevice(const VoltageChannel& channel) {
    switch (channel.kind) {
        case VoltageKind::Iio: return IioPath(channel.device);
        case VoltageKind::Hwmon: return Join(kernel::kHwmon, channel.device);
        case VoltageKind::PowerSupply: break;
    }
    return Join(kernel::kPowerSupplies, channel.device);
}

AttributeError ReadIioVolts(const Sysfs& sysfs, const VoltageChannel& channel, double& volts) {
    const std::string device = IioPath(channel.device);
    const std::string prefix = Join(device, "in_voltage" + std::to_string(channel.channel));
    double raw = 0;
    double scale = 0;
    double offset = 0;
    // Raw, then scale, then offset, and each step runs only while the earlier ones succeeded. A
    // scale or offset from the board file replaces reading the attribute.
    AttributeError result = ReadNumber(sysfs, prefix + "_raw", raw);
    if (!result.Failed() && channel.scale) scale = *channel.scale;
    if (!result.Failed() && !channel.scale) {
        // The scale has no fallback: if neither file exists, the result is the ENOENT error of the
        // per-channel path.
        result = ReadFirstNumber(sysfs, {prefix + "_scale", Join(device, "in_voltage_scale")}, nullptr, scale);
    }
    if (!result.Failed() && channel.offset) offset = *channel.offset;
    if (!result.Failed() && !channel.offset) {
        const double none = 0;
        // A missing offset counts as 0.
        result = ReadFirstNumber(sysfs, {prefix + "_offset", Join(device, "in_voltage_offset")}, &none, offset);
    }
    // Raw 2048 with offset 0 and scale 0.805664 mV gives about 1650 mV, which is 1.65 V.
    if (!result.Failed()) volts = MillivoltsToVolts(IioValue(raw, offset, scale));
    return result;
}

// One axis of an IIO accelerometer in m/s²: its raw reading, its own scale
// or the shared one, its offset or the shared one or none.
AttributeError ReadAxis(const Sysfs& sysfs, const std::string& device, char axis, double& value) {
    const std::string prefix = Join(device, std::string("in_accel_") + axis);
    const double none = 0;
    double raw = 0;
    double scale = 0;
    double offset = 0;
    AttributeError result = ReadNumber(sysfs, prefix + "_raw", raw);
    if (!result.Failed()) {
        // As for voltages, the scale is required and the offset defaults to 0.
        result = ReadFirstNumber(sysfs, {prefix + "_scale", Join(device, "in_accel_scale")}, nullptr, scale);
    }
    if (!result.Failed()) {
        result = ReadFirstNumber(sysfs, {prefix + "_offset", Join(device, "in_accel_offset")}, &none, offset);
    }
    if (!result.Failed()) value = IioValue(raw, offset, scale);
    return result;
}

int RunSelfTest(Sysfs& sysfs, const std::string& device, const SelfTest& test, AttributeError& fault) {
    const std::string path = Join(device, test.attribute);
    std::string answer;
    // The expected answer is read back from the same attribute it was written to; an I/O fault on
    // either step is kDeviceError.
    fault = Write(sysfs, path, test.write);
    if (!fault.Failed()) fault = ReadText(sysfs, path, answer);
    if (fault.Failed()) return status::kDeviceError;
    // The answer must match `pass` exactly; any other text is kCheckFailed.
    return answer == test.pass ? status::kDone : status::kCheckFailed;
}

// The first of `paths` that does not exist, or empty.
std::string FirstMissing(const Sysfs& sysfs, std::initializer_list<std::string> paths) {
    for (const std::string& path : paths) {
        if (!sysfs.Exists(path)) return path;
    }
    return {};
}

// Records a missing device once; true when it is there.
bool Present(Availability& availability, const std::string& name, const std::string& missingPath) {
    if (missingPath.empty()) return true;
    const std::string line = name + ": not found (" + missingPath + ")";
    auto& report = availability.report;
    // Identical lines are kept once, so an LED that is both a front-panel LED and a dark LED (the
    // default) is reported only once.
    if (std::find(report.begin(), report.end(), line) == report.end()) report.push_back(line);
    return false;
}

}  // namespace

std::string LedPath(const std::string& name) { return Join(kernel::kLeds, name); }

std::string BacklightPath(const std::string& name) { return Join(kernel::kBacklights, name); }

std::string IioPath(const std::string& device) { return Join(kernel::kIioDevices, device); }

std::string AttributeError::Describe() const {
    return std::string("cannot ") + action + " " + path + ": " +
           (detail.empty() ? errno_text::Describe(error) : detail);
}

AttributeError ReadNumber(const Sysfs& sysfs, const std::string& path, double& value) {
    std::string text;
    AttributeError result = ReadText(sysfs, path, text);
    if (result.Failed()) return result;
    char* end = nullptr;
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    // Empty text, trailing characters, an out-of-range value or inf/nan all fail as not a number.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(parsed)) return NotANumber(path, text);
    // On success the read's own result, which is not a failure, is returned.
    value = parsed;
    return result;
}

AttributeError ReadInteger(const Sysfs& sysfs, const std::string& path, long& value) {
    std::string text;
    AttributeError result = ReadText(sysfs, path, text);
    if (result.Failed()) return result;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // Same rules, base 10, with no finiteness check, since a long is always finite.
    if (text.empty() || *end != '\0' || errno != 0) return NotANumber(path, text);
    value = parsed;
    return result;
}

std::string ActiveTrigger(const std::string& triggerText) {
    const auto open = triggerText.find('[');
    const auto close = triggerText.find(']', open);
    // The trigger file marks the active trigger in brackets, so "none [timer] heartbeat" gives
    // "timer".
    if (open != std::string::npos && close != std::string::npos) return triggerText.substr(open + 1, close - open - 1);
    const bool oneName = !triggerText.empty() && triggerText.find_first_of(" \t\n") == std::string::npos;
    // Without brackets a single word is taken as it is; empty text or several unmarked names give
    // kNoTrigger.
    return oneName ? triggerText : kernel::kNoTrigger;
}

AttributeError ReadLed(const Sysfs& sysfs, const std::string& led, LedState& state) {
    std::string trigger;
    AttributeError result = ReadText(sysfs, Join(LedPath(led), kernel::kTrigger), trigger);
    if (result.Failed()) return result;
    // The trigger is kept even if the brightness read then fails.
    state.trigger = ActiveTrigger(trigger);
    return ReadInteger(sysfs, Join(LedPath(led), kernel::kBrightness), state.brightness);
}

AttributeError DriveLed(Sysfs& sysfs, const std::string& led, long brightness) {
    // The trigger is cleared first so that no trigger is left driving the LED once the brightness
    // is written.
    AttributeError result = Write(sysfs, Join(LedPath(led), kernel::kTrigger), kernel::kNoTrigger);
    if (result.Failed()) return result;
    return Write(sysfs, Join(LedPath(led), kernel::kBrightness), std::to_string(brightness));
}

AttributeError RestoreLed(Sysfs& sysfs, const std::string& led, const LedState& saved) {
    // An LED saved without a trigger gets its brightness back; one saved with a trigger gets only
    // the trigger back.
    if (saved.trigger == kernel::kNoTrigger) return DriveLed(sysfs, led, saved.brightness);
    return Write(sysfs, Join(LedPath(led), kernel::kTrigger), saved.trigger);
}

AttributeError SetBacklight(Sysfs& sysfs, const std::string& backlight, long brightness) {
    return Write(sysfs, Join(BacklightPath(backlight), kernel::kBrightness), std::to_string(brightness));
}

AttributeError ReadVolts(const Sysfs& sysfs, const VoltageChannel& channel, double& volts) {
    if (channel.kind == VoltageKind::Iio) return ReadIioVolts(sysfs, channel, volts);
    double reading = 0;
    AttributeError result = ReadNumber(sysfs, VoltageAttribute(channel), reading);
    if (!result.Failed()) {
        // Hwmon reports mV and power_supply µV: voltage_now 12400000 is 12.4 V.
        volts = channel.kind == VoltageKind::Hwmon ? MillivoltsToVolts(reading) : MicrovoltsToVolts(reading);
    }
    return result;
}

int CheckAccelerometer(Sysfs& sysfs, const Accelerometer& accelerometer, double& magnitudeG, AttributeError& fault) {
    const std::string device = IioPath(accelerometer.device);
    // A self-test replaces the axis reads, and magnitudeG is left as it was.
    if (accelerometer.selfTest) return RunSelfTest(sysfs, device, *accelerometer.selfTest, fault);
    double axes[3] = {};
    const char names[3] = {'x', 'y', 'z'};
    for (int i = 0; i < 3; ++i) {
        fault = ReadAxis(sysfs, device, names[i], axes[i]);
        // Axes are read x, y, z, and reading stops at the first fault.
        if (fault.Failed()) return status::kDeviceError;
    }
    magnitudeG = MagnitudeInG(axes[0], axes[1], axes[2]);
    if (!AtRest(magnitudeG, accelerometer.toleranceG)) return status::kCheckFailed;
    if (!accelerometer.upAxis) return status::kDone;
    const UpAxis& up = *accelerometer.upAxis;
    const double upComponentG = up.sign * axes[up.index] / kStandardGravity;
    // Lying flat on z, (0, 0, 9.80665) is 1 g and upright with up axis z, sign +1. On its side,
    // (9.80665, 0, 0) is still 1 g at rest, but the up component is 0, so the check fails.
    return Upright(upComponentG, accelerometer.toleranceG) ? status::kDone : status::kCheckFailed;
}

Availability FindDevices(const Sysfs& sysfs, const Board& board) {
    Availability found;
    std::vector<std::string> leds = board.frontPanelLeds;
    for (const auto& port : board.cameraLeds) leds.insert(leds.end(), port.begin(), port.end());
    // Dark LEDs are probed too; repeated names add one report line each time but the same entry to
    // missingLeds.
    leds.insert(leds.end(), board.darkLeds.begin(), board.darkLeds.end());
    for (const std::string& led : leds) {
        if (!Present(found, led, FirstMissing(sysfs, {LedPath(led)}))) found.missingLeds.insert(led);
    }
    if (board.backlight) {
        found.backlight = Present(found, *board.backlight, FirstMissing(sysfs, {BacklightPath(*board.backlight)}));
    }
    // A table lets car and coin share one probe. Each channel checks its device directory first,
    // then its attribute, and the report names the first one missing.
    const std::pair<const std::optional<VoltageChannel>*, bool*> channels[] = {{&board.car, &found.car},
                                                                               {&board.coin, &found.coin}};
    for (const auto& [channel, present] : channels) {
        if (!*channel) continue;
        const VoltageChannel& c = **channel;
        *present = Present(found, c.device, FirstMissing(sysfs, {VoltageDevice(c), VoltageAttribute(c)}));
    }
    if (board.accelerometer) {
        const Accelerometer& a = *board.accelerometer;
        const std::string device = IioPath(a.device);
        // The probe is the self-test attribute when one is configured, otherwise in_accel_x_raw.
        const std::string probe = Join(device, a.selfTest ? a.selfTest->attribute : "in_accel_x_raw");
        found.accelerometer = Present(found, a.device, FirstMissing(sysfs, {device, probe}));
    }
    return found;
}

}  // namespace board
