// The device tests: each a fixed, timed sequence of requests to the
// device's hardware-abstraction services over the command endpoint.
#pragma once

#include <cstdint>
#include <string>

#include "HalClients.h"
#include "Items.h"
#include "MicroSleep.h"
#include "VivuIpc.h"

class Diagnostics {
public:
    Diagnostics(VivuIpc* ipc, const std::string& name);

    // Front-panel display and camera LEDs into (on) or out of the LED test mode.
    bool LedTest(bool on);
    bool CameraLedTest(bool on);
    // LEDs on, a 5 s hold, LEDs off. Always passes.
    bool LedTest();
    // Dark mode on, a 3 s hold, dark mode off; passes when both are accepted.
    bool DarkmodeTest();
    bool AccelTest();
    // The front panel's diagnostic mode on or off; true when the service
    // accepted it (a refusal or a missing reply is reported on stderr).
    bool EnableFrontPanelDiasnostics();
    bool DisableFrontPanelDiagnostics();
    // Front-panel brightness 0, 1..10, 10..1, then 5 (about 13 s). An
    // interrupt (see MicroSleep.h) ends the sweep at the default level 5.
    bool BrightnessTest();
    // Camera brightness 0, 10, 0, 10, then 5 on `port` (about 8 s).
    bool CameraBrightnessTest(e_CameraPort port);
    // Samples the supply voltages for four 2 s receive cycles on a private
    // endpoint; car and coin get the averages (0 when sampling failed).
    bool PowerTest(short& car, short& coin);
    static void handleVoltage(VivuIpc* monitor, void* context);

    static const e_BrightnessLevel brightnessLevels[10];

private:
    bool SetFrontPanelBrightness(e_BrightnessLevel level);
    bool RunBrightnessPass(bool upward, timing::Pause& pause);

    VivuIpc* ipc;
    std::string name;
    UserInputHalClient userInputHal;
    VoltageStatusItem voltageItem;
    // Wide enough that no number of 16-bit readings can wrap them.
    std::uint64_t carVoltageSum;
    std::uint64_t coinVoltageSum;
    std::uint64_t voltageCount;
};
