#include "Diagnostics.h"

#include <cstdint>
#include <iostream>
#include <limits>

#include "ErrnoText.h"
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

// Why a diagnostic-mode request was not accepted: the service's status, or
// that no reply came (not sent, lost, or not answered in time).
void ReportDiagModeFailure(const char* operation, const char* request, const RequestResult& result) {
    std::cerr << operation << ": " << request;
    if (result.Answered()) {
        std::cerr << " refused with status " << result.status << std::endl;
    } else if (result.outcome == RequestResult::Outcome::TimedOut) {
        std::cerr << " got no reply" << std::endl;
    } else {
        std::cerr << " got no reply (" << errno_text::Describe(result.error) << ")" << std::endl;
    }
}

// An average the report's signed 16-bit value cannot hold is no reading.
bool FitsReport(const char* battery, std::uint64_t average) {
    if (average <= kLargestReport) return true;
    std::cerr << "Voltage reading out of range: " << battery << " battery average " << average << std::endl;
    return false;
}

}  // namespace

const e_BrightnessLevel Diagnostics::brightnessLevels[10] = {
    e_BrightnessLevel1, e_BrightnessLevel2, e_BrightnessLevel3, e_BrightnessLevel4, e_BrightnessLevel5,
    e_BrightnessLevel6, e_BrightnessLevel7, e_BrightnessLevel8, e_BrightnessLevel9, e_BrightnessLevel10,
};

Diagnostics::Diagnostics(VivuIpc* ipc, const std::string& name)
    : ipc(ipc), name(name), userInputHal(*ipc), carVoltageSum(0), coinVoltageSum(0), voltageCount(0) {}

bool Diagnostics::LedTest(bool on) {
    userInputHal.SetDisplayMode(on ? RemoteMessage::e_RemoteModeLedTest : RemoteMessage::e_RemoteModeNormal);
    CameraLedTest(on);
    return true;
}

bool Diagnostics::CameraLedTest(bool on) {
    userInputHal.SetCameraMode(e_CameraPortFront,
                               on ? RemoteMessage::e_RemoteModeLedTest : RemoteMessage::e_RemoteModeNormal);
    return true;
}

// An interrupt cuts a hold short; the restoring half still runs, so the
// device is left as it was found.
bool Diagnostics::LedTest() {
    LedTest(true);
    timing::MicroSleep(5 * kOneSecond);
    LedTest(false);
    return true;
}

bool Diagnostics::DarkmodeTest() {
    if (userInputHal.EnterDarkMode(true) != 0) return false;
    timing::MicroSleep(3 * kOneSecond);
    return userInputHal.EnterDarkMode(false) == 0;
}

bool Diagnostics::AccelTest() {
    AccelHalClient accelHal(*ipc);
    return accelHal.DoDiagnostics() == 0;
}

bool Diagnostics::EnableFrontPanelDiasnostics() {
    std::cout << "EnableFrontPanelDiasnostics"
              << ": enabling front panel diagnostic mode" << std::endl;
    if (userInputHal.EnableDiagMode() == 0) return true;
    ReportDiagModeFailure("EnableFrontPanelDiasnostics", "EnableDiagMode", userInputHal.LastResult());
    return false;
}

bool Diagnostics::DisableFrontPanelDiagnostics() {
    std::cout << "DisableFrontPanelDiagnostics"
              << ": disabling front panel diagnostic mode" << std::endl;
    if (userInputHal.DisableDiagMode() == 0) return true;
    ReportDiagModeFailure("DisableFrontPanelDiagnostics", "DisableDiagMode", userInputHal.LastResult());
    return false;
}

bool Diagnostics::SetFrontPanelBrightness(e_BrightnessLevel level) {
    return userInputHal.SetBrightness(FrontPanelBrightnessItem::e_BrightnessFrontPanel, level) == 0;
}

// One pass over brightnessLevels, up (0..9) or down (9..0), half a second
// per accepted step, counted from its reply. False at the first refusal; an
// interrupt ends the pass without a refusal.
bool Diagnostics::RunBrightnessPass(bool upward, timing::Pause& pause) {
    for (int step = 0; step < 10 && !timing::Interrupted(); ++step) {
        const int i = upward ? step : 9 - step;
        const int level = brightnessLevels[i];
        if (upward) {
            VIVU_LOG(log_level::kNotice, "set brightness level on " << level << "(" << i << ")");
        } else {
            VIVU_LOG(log_level::kNotice, "set brightness level off " << level << "(" << i << ")");
        }
        pause.Finish();
        if (!SetFrontPanelBrightness(brightnessLevels[i])) return false;
        pause.Add(kHalfSecond);
    }
    return true;
}

// Every wait runs from the reply before it, and the next step's log record
// is written inside it.
bool Diagnostics::BrightnessTest() {
    VIVU_LOG(log_level::kNotice, "set brightness level off");
    if (!SetFrontPanelBrightness(e_BrightnessOff)) return false;
    timing::Pause pause;
    pause.Add(kOneSecond);
    bool passed = RunBrightnessPass(true, pause);
    pause.Add(kOneSecond);
    if (passed) passed = RunBrightnessPass(false, pause);
    pause.Add(kOneSecond);
    // Cut short, the sweep still leaves the panel at the default level.
    if (!passed && !timing::Interrupted()) {
        pause.Finish();
        return false;
    }
    VIVU_LOG(log_level::kNotice, "set brightness level default");
    pause.Finish();
    const bool settled = SetFrontPanelBrightness(e_BrightnessLevel5);
    return settled && passed && !timing::Interrupted();
}

bool Diagnostics::CameraBrightnessTest(e_CameraPort port) {
    VIVU_LOG(log_level::kNotice, "Camera Brightness Test Running");
    for (int round = 0; round < 2; ++round) {
        if (userInputHal.SetCameraBrightness(port, e_BrightnessOff) != 0) return false;
        timing::MicroSleep(2 * kOneSecond);
        if (userInputHal.SetCameraBrightness(port, e_BrightnessLevel10) != 0) return false;
        timing::MicroSleep(2 * kOneSecond);
    }
    return userInputHal.SetCameraBrightness(port, e_BrightnessLevel5) == 0;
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
        std::cerr << "Monitor failed to initialize endpoint" << std::endl;
    } else {
        PowerHalClient powerHal(monitor);
        unsigned short ignoredCar = 0;
        unsigned short ignoredCoin = 0;
        if (powerHal.Subscribe(protocol::kVoltageStatus.group, protocol::kVoltageStatus.itemId, voltageItem,
                               handleVoltage, this) != 0) {
            std::cerr << "Subscribe to Power HAL events failed" << std::endl;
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
                    std::cerr << "Error during monitor thread receive" << std::endl;
                    status = false;
                    break;
                }
            }
            // Every cycle ran but nothing arrived: there is no average to give.
            if (status && voltageCount == 0) {
                std::cerr << "No voltage samples received" << std::endl;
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
