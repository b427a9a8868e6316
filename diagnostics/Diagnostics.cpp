#include "Diagnostics.h"

#include <cstdint>
#include <limits>

#include "Console.h"
#include "LogClient.h"
#include "MicroSleep.h"
#include "Protocol.h"

namespace {

namespace log_level = protocol::log_level;
constexpr unsigned long kOneSecond = 1000000;
constexpr unsigned long kHalfSecond = 500000;
constexpr int kVoltageCycles = 4;
constexpr int kVoltageCycleMs = 2000;
constexpr std::uint64_t kLargestReport = std::numeric_limits<short>::max();

// An average the report's signed 16-bit value cannot hold is no reading.
bool FitsReport(const char* battery, std::uint64_t average) {
    if (average <= kLargestReport) return true;
    console::Err() << "Voltage reading out of range: " << battery << " battery average " << average << console::endl;
    return false;
}

}  // namespace

const e_BrightnessLevel Diagnostics::brightnessLevels[10] = {
    e_BrightnessLevel1, e_BrightnessLevel2, e_BrightnessLevel3, e_BrightnessLevel4, e_BrightnessLevel5,
    e_BrightnessLevel6, e_BrightnessLevel7, e_BrightnessLevel8, e_BrightnessLevel9, e_BrightnessLevel10,
};

Diagnostics::Diagnostics(VivuIpc* ipc, const std::string& name)
    : ipc(ipc),
      name(name),
      userInputHal(*ipc),
      guard(userInputHal),
      carVoltageSum(0),
      coinVoltageSum(0),
      voltageCount(0) {}

Diagnostics::~Diagnostics() { (void)guard.Restore(); }

// A diagnostic mode left on is left as its own operation leaves it, with
// its line on standard output.
bool Diagnostics::PutDeviceBack() {
    bool left = true;
    if (guard.Holds(DeviceGuard::Change::DiagnosticMode)) left = DisableFrontPanelDiagnostics();
    return guard.Restore() && left;
}

// Both requests are sent whatever the first one's answer, in and out alike.
bool Diagnostics::LedTest(bool on) {
    bool display = true;
    if (on) {
        display = guard.SetDisplayMode(RemoteMessage::e_RemoteModeLedTest);
    } else {
        display = guard.Restore(DeviceGuard::Change::DisplayMode);
    }
    const bool camera = CameraLedTest(on);
    return display && camera;
}

bool Diagnostics::CameraLedTest(bool on) {
    if (on) return guard.SetCameraMode(e_CameraPortFront, RemoteMessage::e_RemoteModeLedTest);
    return guard.Restore(DeviceGuard::Change::CameraMode);
}

// An interrupt cuts a hold short; the restoring half still runs, so the
// device is left as it was found.
bool Diagnostics::LedTest() {
    const bool lit = LedTest(true);
    // Nothing to look at when both were refused or never sent.
    if (guard.Holds(DeviceGuard::Change::DisplayMode) || guard.Holds(DeviceGuard::Change::CameraMode)) {
        timing::MicroSleep(5 * kOneSecond);
    }
    const bool restored = LedTest(false);
    return lit && restored;
}

bool Diagnostics::DarkmodeTest() {
    const bool entered = guard.EnterDarkMode();
    if (entered) timing::MicroSleep(3 * kOneSecond);
    const bool left = guard.Restore(DeviceGuard::Change::DarkMode);
    return entered && left;
}

bool Diagnostics::AccelTest() {
    AccelHalClient accelHal(*ipc);
    return accelHal.DoDiagnostics() == 0;
}

bool Diagnostics::EnableFrontPanelDiasnostics() {
    console::Out() << "EnableFrontPanelDiasnostics"
                   << ": enabling front panel diagnostic mode" << console::endl;
    if (guard.EnableDiagMode()) return true;
    ReportRequestFailure("EnableFrontPanelDiasnostics", "EnableDiagMode", userInputHal.LastResult());
    return false;
}

bool Diagnostics::DisableFrontPanelDiagnostics() {
    console::Out() << "DisableFrontPanelDiagnostics"
                   << ": disabling front panel diagnostic mode" << console::endl;
    return guard.Restore(DeviceGuard::Change::DiagnosticMode);
}

bool Diagnostics::ReenterFrontPanelDiagnostics() {
    if (!guard.Holds(DeviceGuard::Change::DiagnosticMode)) return true;
    VIVU_LOG(log_level::kWarning, "UserInputHal is back: entering the front panel diagnostic mode again");
    if (guard.EnableDiagMode()) return true;
    ReportRequestFailure("EnableFrontPanelDiasnostics", "EnableDiagMode", userInputHal.LastResult());
    return false;
}

// One pass over brightnessLevels, up (0..9) or down (9..0), half a second
// per accepted step, counted from its reply. False at the first refused or
// unanswered step; an interrupt ends the pass without one.
bool Diagnostics::RunBrightnessPass(bool upward, timing::Pause& pause) {
    for (int step = 0; step < 10; ++step) {
        const int i = upward ? step : 9 - step;
        const int level = brightnessLevels[i];
        if (upward) {
            VIVU_LOG(log_level::kNotice, "set brightness level on " << level << "(" << i << ")");
        } else {
            VIVU_LOG(log_level::kNotice, "set brightness level off " << level << "(" << i << ")");
        }
        pause.Finish();
        if (timing::Interrupted()) break;
        if (!guard.SetFrontPanelBrightness(brightnessLevels[i])) return false;
        pause.Add(kHalfSecond);
    }
    return true;
}

// Every wait runs from the reply before it, and the next step's log record
// is written inside it. However the sweep ends, the guard's restore leaves
// the panel at the default level: after the last wait when it ran through,
// at once when a step failed or an interrupt cut it short.
bool Diagnostics::BrightnessTest() {
    VIVU_LOG(log_level::kNotice, "set brightness level off");
    timing::Pause pause;
    bool passed = guard.SetFrontPanelBrightness(e_BrightnessOff);
    if (passed) {
        pause.Add(kOneSecond);
        passed = RunBrightnessPass(true, pause);
    }
    if (passed && !timing::Interrupted()) {
        pause.Add(kOneSecond);
        passed = RunBrightnessPass(false, pause);
    }
    const bool ranThrough = passed && !timing::Interrupted();
    if (ranThrough) pause.Add(kOneSecond);
    if (guard.Holds(DeviceGuard::Change::FrontPanelBrightness)) {
        VIVU_LOG(log_level::kNotice, "set brightness level default");
    }
    if (ranThrough) pause.Finish();
    const bool settled = guard.Restore(DeviceGuard::Change::FrontPanelBrightness);
    return ranThrough && settled && !timing::Interrupted();
}

bool Diagnostics::CameraBrightnessTest(e_CameraPort port) {
    VIVU_LOG(log_level::kNotice, "Camera Brightness Test Running");
    bool passed = true;
    const e_BrightnessLevel blinks[] = {e_BrightnessOff, e_BrightnessLevel10, e_BrightnessOff, e_BrightnessLevel10};
    for (e_BrightnessLevel level : blinks) {
        passed = guard.SetCameraBrightness(port, level);
        if (!passed) break;
        timing::MicroSleep(2 * kOneSecond);
        if (timing::Interrupted()) break;
    }
    const bool settled = guard.Restore(DeviceGuard::Change::CameraBrightness);
    return passed && settled && !timing::Interrupted();
}

bool Diagnostics::PowerTest(short& car, short& coin) {
    // Each run averages its own samples only.
    carVoltageSum = 0;
    coinVoltageSum = 0;
    voltageCount = 0;
    VivuIpc monitor(name + "_monitor");
    // A termination signal ends the sampling at once instead of after the
    // cycles; the caller then ends the program.
    sigset_t interruptSignals;
    if (timing::GetInterruptSignals(interruptSignals)) monitor.SetInterruptSignals(interruptSignals);
    bool status = false;
    if (monitor.Init() != 0) {
        console::Err() << "Monitor failed to initialize endpoint" << console::endl;
    } else {
        PowerHalClient powerHal(monitor);
        unsigned short ignoredCar = 0;
        unsigned short ignoredCoin = 0;
        if (powerHal.Subscribe(protocol::kVoltageStatus.group, protocol::kVoltageStatus.itemId, voltageItem,
                               handleVoltage, this) != 0) {
            console::Err() << "Subscribe to Power HAL events failed" << console::endl;
            powerHal.GetVoltages(ignoredCar, ignoredCoin);
        } else {
            powerHal.GetVoltages(ignoredCar, ignoredCoin);
            status = true;
            for (int cycle = 0; cycle < kVoltageCycles; ++cycle) {
                const int rc = monitor.Receive(kVoltageCycleMs, 0, VivuIpc::emptyString, nullptr);
                if (timing::Interrupted()) {
                    status = false;
                    break;
                }
                if (rc != protocol::receive::kDispatched && rc != protocol::receive::kTimedOut) {
                    console::Err() << "Error during monitor thread receive" << console::endl;
                    status = false;
                    break;
                }
            }
            // Every cycle ran but nothing arrived: there is no average to give.
            if (status && voltageCount == 0) {
                console::Err() << "No voltage samples received" << console::endl;
                status = false;
            }
        }
    }
    VIVU_LOG(log_level::kSummary, "After monitoring Power voltages: status("
                                      << (status ? 1 : 0) << "): car(" << carVoltageSum << "), coin(" << coinVoltageSum
                                      << "), numValues(" << voltageCount << ")");
    car = 0;
    coin = 0;
    if (!status) return false;
    const std::uint64_t carAverage = carVoltageSum / voltageCount;
    const std::uint64_t coinAverage = coinVoltageSum / voltageCount;
    if (!FitsReport("car", carAverage) || !FitsReport("coin", coinAverage)) return false;
    car = static_cast<short>(carAverage);
    coin = static_cast<short>(coinAverage);
    return true;
}

void Diagnostics::handleVoltage(VivuIpc* monitor, void* context) {
    auto* self = static_cast<Diagnostics*>(context);
    self->voltageItem.DecodeMsg(monitor->CurrentMessage());
    const unsigned carReading = self->voltageItem.carVoltage;
    const unsigned coinReading = self->voltageItem.coinVoltage;
    VIVU_LOG(log_level::kNotice, "handleVoltage"
                                     << ": car(" << carReading << "), coin(" << coinReading << ")");
    self->carVoltageSum += carReading;
    self->coinVoltageSum += coinReading;
    self->voltageCount += 1;
}
