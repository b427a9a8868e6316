// DiagnosticsCli's process-wide state: which test the command line chose,
// the endpoint's name, the Diagnostics object of the run, the monitor's
// items and flags, and the monitor threads and their callbacks. Defined in
// DiagnosticsCli.cpp; in-process tests set and read it through here.
#pragma once

#include <atomic>
#include <string>

#include "Diagnostics.h"
#include "Items.h"
#include "VivuIpc.h"

// The test the command line selected (one run runs one, see RunIt).
extern bool ledTest;
extern bool darkTest;
extern bool brightnessTest;
extern bool powerTest;
extern bool accelTest;
extern bool frontPanelTest;
extern bool cameraTest;
// "DiagnosticsCli_" and the process id; the monitor's endpoint adds "_monitor".
extern std::string endpointName;
// The run's Diagnostics object, made by RunIt for the selected test.
extern Diagnostics* diagnosticsInstance;
// Set by the termination signals' handler, read by the monitor thread.
extern std::atomic<bool> interruptRequested;
// The items the monitor's callbacks decode each button event into.
extern FrontPanelInputItem panelButtonItem;
extern CameraButtonInputItem cameraButtonItem;
// Written by the monitor thread before it ends, read after the join: true
// when no event could ever be reported (no endpoint or no subscription).
extern bool monitorSetupFailed;
// Written by the monitor thread, read after the join: the user-input
// service came back but refused (or did not answer) the diagnostic mode.
extern bool diagnosticModeNotRegained;
// Written by the monitor thread before it ends, read after the join: true
// when an allocation failed on it and ended monitoring.
extern bool monitorOutOfMemory;
// True once a monitor has run: for -f and -c SIGINT, SIGTERM and SIGHUP are
// the normal end of the test, not a reason to end the program by that signal.
extern bool interruptEndsTest;

// Ends monitoring (the flag) or cuts a timed hold short (the sleep's
// interrupt).
void handleInterrupt(int signal);
// Subscription callbacks: one report line per button event.
void handleFrontPanelKeyPress(VivuIpc* monitor, void* context);
void handleCameraKeyPress(VivuIpc* monitor, void* context);
// The monitor threads of -f and -c: report events until a termination signal.
void* monitorFrontPanelKeyPressThread(void* argument);
void* monitorCameraKeyPressThread(void* argument);
