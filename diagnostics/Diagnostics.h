// The device tests: each a fixed, timed sequence of requests to the
// device's hardware-abstraction services over the command endpoint.
#pragma once

#include <cstdint>
#include <string>

#include "DeviceGuard.h"
#include "HalClients.h"
#include "Items.h"
#include "MicroSleep.h"
#include "VivuIpc.h"

class Diagnostics {
public:
    Diagnostics(VivuIpc* ipc, const std::string& name);
    // Puts back whatever a test left changed (see PutDeviceBack).
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // Front-panel display and camera LEDs into (on) or out of the LED test
    // mode; true when accepted. Going in registers the way back with the
    // guard; going out is the guard's restore.
    bool LedTest(bool on);
    bool CameraLedTest(bool on);
    // LEDs on, a 5 s hold, LEDs off. Passes when both changes were accepted
    // and the device confirmed both restores.
    bool LedTest();
    // Dark mode on, a 3 s hold, dark mode off; passes when both are
    // accepted. A refused entry ends it; a lost one is still undone.
    bool DarkmodeTest();
    bool AccelTest();
    // The front panel's diagnostic mode on or off; true when the service
    // accepted it (a refusal or a missing reply is reported on stderr).
    // Off undoes only what on left: after a refused entry it sends nothing.
    bool EnableFrontPanelDiasnostics();
    bool DisableFrontPanelDiagnostics();
    // Enters the diagnostic mode again after the user-input service came
    // back (it lost the mode when it went), when the run holds the mode.
    // Reported like the first entry; true when accepted or not held.
    bool ReenterFrontPanelDiagnostics();
    // Front-panel brightness 0, 1..10, 10..1, then 5 (about 13 s). An
    // interrupt (see MicroSleep.h), a refused or lost step ends the sweep at
    // the default level 5.
    bool BrightnessTest();
    // Camera brightness 0, 10, 0, 10, then 5 on `port` (about 8 s).
    bool CameraBrightnessTest(e_CameraPort port);
    // Undoes every change still registered with the guard; true when the
    // device confirmed each (or nothing was left).
    bool PutDeviceBack();
    // Samples the supply voltages for four 2 s receive cycles on a private
    // endpoint; car and coin get the averages (0 when sampling failed).
    bool PowerTest(short& car, short& coin);
    static void handleVoltage(VivuIpc* monitor, void* context);

    static const e_BrightnessLevel brightnessLevels[10];

private:
    bool RunBrightnessPass(bool upward, timing::Pause& pause);

    VivuIpc* ipc;
    std::string name;
    UserInputHalClient userInputHal;
    DeviceGuard guard;
    VoltageStatusItem voltageItem;
    // Wide enough that no number of 16-bit readings can wrap them.
    std::uint64_t carVoltageSum;
    std::uint64_t coinVoltageSum;
    std::uint64_t voltageCount;
};
