// DiagnosticsCli: runs one hardware diagnostics test against the device's
// platform services and reports on the console.
//
// Exit status: 0 the selected test passed (or no test was selected, or help
// was shown); 1 the test failed, a log-level change was refused, the device
// could not be put back as it was found, the report could not be written to
// standard output, or memory ran out; 2 usage error or the platform
// unreachable; 3 another run holds the device (see RunLock.h); 128+N ended
// by signal N, after the device was put back (see TerminationSignals.h:
// under -f and -c, SIGINT, SIGTERM and SIGHUP end monitoring instead).

#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "CommonCli.h"
#include "Console.h"
#include "Diagnostics.h"
#include "ErrnoText.h"
#include "HalClients.h"
#include "Items.h"
#include "LogClient.h"
#include "MicroSleep.h"
#include "OutOfMemory.h"
#include "ProcessState.h"
#include "Protocol.h"
#include "RunLock.h"
#include "RuntimeDir.h"
#include "ServerNames.h"
#include "StandardStreams.h"
#include "TerminationSignals.h"
#include "ThreadStart.h"
#include "VivuIpc.h"

// Tests build this file into a library and call the entry under another name.
#ifndef DIAGNOSTICSCLI_ENTRY
#define DIAGNOSTICSCLI_ENTRY main
#endif

namespace {
constexpr int kMonitorTimeoutMs = 5000;
}  // namespace

bool ledTest = false;
bool darkTest = false;
bool brightnessTest = false;
bool powerTest = false;
bool accelTest = false;
bool frontPanelTest = false;
bool cameraTest = false;
std::string endpointName;
Diagnostics* diagnosticsInstance = nullptr;
// Set by the SIGINT handler, read by the monitor thread.
std::atomic<bool> interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT flag must be lock-free");
FrontPanelInputItem panelButtonItem;
CameraButtonInputItem cameraButtonItem;
bool monitorSetupFailed = false;
bool diagnosticModeNotRegained = false;
bool monitorOutOfMemory = false;
bool interruptEndsTest = false;

const option longOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"led", no_argument, nullptr, 'l'},
    {"dark", no_argument, nullptr, 'd'},
    {"bright", no_argument, nullptr, 'b'},
    {"power", no_argument, nullptr, 'p'},
    {"accel", no_argument, nullptr, 'a'},
    {"front", no_argument, nullptr, 'f'},
    {"camera", no_argument, nullptr, 'c'},
    {"setloglevel", required_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0},
};
const char shortOptions[] = "hldpbafcs:";

// Ends monitoring (the flag) or cuts a timed hold short (the sleep's
// interrupt); nothing else, so it is safe whatever it interrupts.
void handleInterrupt(int signal) {
    interruptRequested.store(true);
    timing::Interrupt(signal);
}

void handleFrontPanelKeyPress(VivuIpc* monitor, void* /*context*/) {
    panelButtonItem.Decode(monitor->CurrentMessage().Payload());
    const EnumName button = FrontPanelInputItem::FrontPanelButtonToStr(panelButtonItem.button, true);
    console::Out() << "Button(" << button.c_str() << "), fromHardware(" << (panelButtonItem.fromHardware ? "YES" : "NO")
                   << "), State(" << (panelButtonItem.state ? "Up" : "Down");
    if (panelButtonItem.state) console::Out() << "), ticks(" << static_cast<unsigned>(panelButtonItem.ticks.Value());
    console::Out() << ")" << console::endl;
}

void handleCameraKeyPress(VivuIpc* monitor, void* /*context*/) {
    cameraButtonItem.Decode(monitor->CurrentMessage().Payload());
    const EnumName port = EnumToString::CameraPortToStr(cameraButtonItem.port);
    const EnumName button = CameraButtonInputItem::CameraButtonToStr(cameraButtonItem.button, true);
    console::Out() << "Camera(" << port.c_str() << "), Button(" << button.c_str() << "), State("
                   << (cameraButtonItem.state ? "Up" : "Down");
    if (cameraButtonItem.state) console::Out() << "), ticks(" << static_cast<unsigned>(cameraButtonItem.ticks.Value());
    console::Out() << ")" << console::endl;
}

namespace {

// The user-input service came back and renewed the monitor's subscription:
// it lost the diagnostic mode when it went, so the mode is entered again
// before the monitor reports another event.
void regainDiagnosticMode(VivuIpc* /*monitor*/, const std::string& service, void* /*context*/) {
    if (service != VivuServerNameList::Instance().Name(e_ProcessUserInputHal)) return;
    if (!diagnosticsInstance->ReenterFrontPanelDiagnostics()) diagnosticModeNotRegained = true;
}

struct MonitorKind {
    const char* threadName;
    protocol::Topic topic;
    Item* item;
    SubscriptionCallback callback;
    const char* subscribeFailure;
};

// Reports button events until a termination signal. They stay blocked
// on this thread (inherited from the main thread) except while Receive
// waits, so a signal either sets the flag before the check or cuts the wait
// short: none waits out a whole receive timeout.
void RunMonitor(const MonitorKind& kind) {
    VivuIpc monitor(endpointName + "_monitor");
    // Without the handler Ctrl-C could not end monitoring: report it like a
    // failed set-up, so the main thread still leaves the diagnostic mode
    // (exiting here, on this thread, would leave the mode on).
    if (!termination::InstallHandler(handleInterrupt)) {
        console::Err() << kind.threadName << ": Could not install SIGINT handler" << console::endl;
        monitorSetupFailed = true;
        return;
    }
    if (monitor.Init() != 0) {
        console::Err() << kind.threadName << ": Monitor thread failed to initialize endpoint" << console::endl;
        monitorSetupFailed = true;
        return;
    }
    monitor.SetInterruptSignals(termination::Signals());
    monitor.OnReconnect(regainDiagnosticMode, nullptr);

    UserInputHalClient userInputHal(monitor);
    if (userInputHal.Subscribe(kind.topic.group, kind.topic.itemId, *kind.item, kind.callback, nullptr) != 0) {
        console::Err() << kind.threadName << kind.subscribeFailure << console::endl;
        monitorSetupFailed = true;
    }
    // A reader that went away (e.g. `| head -1`) ends monitoring like
    // Ctrl-C does, so the diagnostic mode is still left.
    while (!interruptRequested.load() && console::Out().Good()) {
        const int rc = monitor.Receive(kMonitorTimeoutMs, 0, VivuIpc::emptyString, nullptr);
        if (rc != protocol::receive::kDispatched && rc != protocol::receive::kTimedOut)
            console::Err() << "Error during monitor thread receive" << console::endl;
    }
}

// Nothing may leave a thread's function, or the program would terminate
// with the diagnostic mode on: running out of memory ends monitoring like
// Ctrl-C does, and the main thread leaves the mode (with the reserve given
// back, see OutOfMemory.h).
void RunMonitorToTheEnd(const MonitorKind& kind) {
    try {
        RunMonitor(kind);
    } catch (const std::bad_alloc&) {
        out_of_memory::Report();
        monitorOutOfMemory = true;
    }
}

}  // namespace

void* monitorFrontPanelKeyPressThread(void* /*argument*/) {
    RunMonitorToTheEnd(MonitorKind{"monitorFrontPanelKeyPressThread", protocol::kFrontPanelInput, &panelButtonItem,
                                   handleFrontPanelKeyPress, ": Subscribe to UserInputHAL front panel event failed"});
    return nullptr;
}

void* monitorCameraKeyPressThread(void* /*argument*/) {
    RunMonitorToTheEnd(MonitorKind{"monitorCameraKeyPressThread", protocol::kCameraButtonInput, &cameraButtonItem,
                                   handleCameraKeyPress, ": Subscribe to UserInputHAL camera event failed"});
    return nullptr;
}

class DiagnosticsCli : public CommonCli {
public:
    explicit DiagnosticsCli(std::string& endpointNameToUse) : endpoint(endpointNameToUse), name(endpointNameToUse) {}
    ~DiagnosticsCli() override = default;

    void Usage() override;
    int CheckOption(int option, const char* argument) override;
    int ProcessOption(int option, const char* argument) override;
    int RunIt() override;
    int PreInit() override;
    int PostInit() override { return HoldDevice(SelectedTestMode()) ? 1 : 0; }

private:
    static run_lock::Mode SelectedTestMode();
    bool HoldDevice(run_lock::Mode mode);
    int RunSelectedTest();
    int RunSelectedTestGuarded();
    int RunMonitorBranch(void* (*threadFunction)(void*));
    int SetLogLevelFromText(const char* text);

    VivuIpc endpoint;
    std::string name;
    run_lock::RunLock runLock;
};

void DiagnosticsCli::Usage() {
    console::Out() << "Usage:  DiagnosticsCli" << console::endl;
    console::Out() << "        [-h] or [--help]   Shows this help message." << console::endl;
    console::Out() << "        [-l] or [--led]    Run LED test on front panel and camer" << console::endl;
    console::Out() << "        [-d] or [--dark]   Darkmode test" << console::endl;
    console::Out() << "        [-b] or [--bright] Brightness test" << console::endl;
    console::Out() << "        [-p] or [--power]  Power test" << console::endl;
    console::Out() << "        [-a] or [--accel]  Accelerometer test" << console::endl;
    console::Out() << "        [-f] or [--front]  Front panel button test" << console::endl;
    console::Out() << "        [-c] or [--camera] Camera button test" << console::endl;
    console::Out() << "        [-s] or [--setloglevel] Changes the log level" << console::endl;
    console::Out() << console::endl;
}

int DiagnosticsCli::PreInit() {
    VIVU_LOG(protocol::log_level::kTrace, "PreInit");
    const int error = endpoint.Init();
    if (error == 0) {
        runLock.Place(runtime_dir::Path());
        return 1;
    }
    // The log may be out of sight (no system logger, no VIVU_LOG_FILE), so a
    // second line names the cause, as the log does, and what to do about it.
    const auto causeAndRemedy = [error](const std::string& directory) -> std::string {
        std::string why;
        const runtime_dir::Check check = runtime_dir::Verify(directory, why);
        const bool absent =
            check == runtime_dir::Check::Missing && access(directory.c_str(), F_OK) != 0 && errno == ENOENT;
        if (absent) return why + "; start the platform, or the simulator: devicesim --runtime-dir " + directory;
        if (check != runtime_dir::Check::Ok) {
            return why +
                   "; it must be a directory this user can reach, owned by this user or root, that no one else "
                   "may write";
        }
        return "cannot set up this program's endpoint in " + directory + ": " + errno_text::Describe(error);
    };
    console::Err() << "Error initializing the IPC connection, watch logs for status" << console::endl;
    console::Err() << "DiagnosticsCli: " << causeAndRemedy(runtime_dir::Path()) << console::endl;
    return 2;
}

namespace {

// A level must be a whole decimal number that fits an unsigned mask: a typo
// must never change another process's log level.
bool ParseLogLevel(const char* text, unsigned& level) {
    const std::string digits = text != nullptr ? text : "";
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || value > 0xFFFFFFFFull) return false;
    level = static_cast<unsigned>(value);
    return true;
}

// A voltage as the report gives it: six significant digits at most, padded
// on the left to four characters.
std::string Volts(double value) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%4g", value);
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

}  // namespace

// Checked with the whole command line, so that no level is sent when
// another one is invalid.
int DiagnosticsCli::CheckOption(int option, const char* argument) {
    unsigned level = 0;
    if (option != 's' || ParseLogLevel(argument, level)) return 1;
    console::Err() << "DiagnosticsCli: invalid log level '" << (argument != nullptr ? argument : "")
                   << "': expected a whole number from 0 to 4294967295" << console::endl;
    return 0;
}

int DiagnosticsCli::SetLogLevelFromText(const char* text) {
    unsigned level = 0;
    if (!ParseLogLevel(text, level)) return 0;
    if (!HoldDevice(run_lock::Mode::Shared)) return 1;
    const std::string& process = VivuServerNameList::Instance().Name(e_ProcessSystemManager);
    return 2 + SetLogLevel(endpoint, process, level);
}

// -p and -a only read the device; the other tests change its modes.
run_lock::Mode DiagnosticsCli::SelectedTestMode() {
    if (ledTest || darkTest || brightnessTest || frontPanelTest || cameraTest) return run_lock::Mode::Exclusive;
    if (powerTest || accelTest) return run_lock::Mode::Shared;
    return run_lock::Mode::None;
}

// A run that cannot have the device ends here, before it sends anything.
bool DiagnosticsCli::HoldDevice(run_lock::Mode mode) {
    if (runLock.Acquire(mode)) return true;
    EndRunWith(runLock.FailureStatus());
    return false;
}

int DiagnosticsCli::ProcessOption(int option, const char* argument) {
    switch (option) {
        case 'h':
            Usage();
            StopAfterThisOption();
            return 2;
        case '?': Usage(); return 2;
        case 'l': ledTest = true; return 1;
        case 'd': darkTest = true; return 1;
        case 'b': brightnessTest = true; return 1;
        case 'p': powerTest = true; return 1;
        case 'a': accelTest = true; return 1;
        case 'f': frontPanelTest = true; return 1;
        case 'c': cameraTest = true; return 1;
        case 's': return SetLogLevelFromText(argument);
        default: return 1;
    }
}

int DiagnosticsCli::RunMonitorBranch(void* (*threadFunction)(void*)) {
    // The termination signals are blocked on this thread (see main), so
    // none can end the program with the diagnostic mode on; the monitor
    // thread inherits the mask and takes them in Receive.
    interruptEndsTest = true;
    const bool entered = diagnosticsInstance->EnableFrontPanelDiasnostics();
    monitorOutOfMemory = false;
    bool monitored = false;
    pthread_t monitor{};
    const int startError = threads::StartThread(&monitor, threadFunction);
    if (startError != 0) {
        console::Err() << "DiagnosticsCli: cannot start the monitor thread: " << errno_text::Describe(startError)
                       << console::endl;
    } else {
        monitored = pthread_join(monitor, nullptr) == 0 && !monitorSetupFailed && !monitorOutOfMemory;
    }
    const bool reportsDelivered = console::Out().Good();
    const bool left = diagnosticsInstance->DisableFrontPanelDiagnostics();
    return entered && monitored && !diagnosticModeNotRegained && reportsDelivered && left ? 1 : 0;
}

int DiagnosticsCli::RunIt() {
    diagnosticsInstance = new Diagnostics(&endpoint, name);
    int result = RunSelectedTestGuarded();
    // Whatever a test left changed (it puts back what it changed itself;
    // this is for a way out that did not) is undone before the run ends.
    if (!diagnosticsInstance->PutDeviceBack()) result = 0;
    delete diagnosticsInstance;
    diagnosticsInstance = nullptr;
    return result;
}

// Where an allocation failure during the test ends up on the main thread:
// here the endpoint and the Diagnostics object still exist, and RunIt puts
// the device back through the guard, which knows what the test changed.
int DiagnosticsCli::RunSelectedTestGuarded() {
    try {
        return RunSelectedTest();
    } catch (const std::bad_alloc&) {
        out_of_memory::Report();
        return 0;
    }
}

int DiagnosticsCli::RunSelectedTest() {
    int result = 1;
    if (timing::Interrupted()) {
        // Asked to end before the test began: leave the device untouched.
        result = 0;
    } else if (ledTest) {
        result = diagnosticsInstance->LedTest() ? 1 : 0;
    } else if (darkTest) {
        result = diagnosticsInstance->DarkmodeTest() ? 1 : 0;
    } else if (brightnessTest) {
        result = diagnosticsInstance->BrightnessTest() ? 1 : 0;
    } else if (powerTest) {
        short car = 0;
        short coin = 0;
        result = diagnosticsInstance->PowerTest(car, coin) ? 1 : 0;
        if (result == 1) {
            console::Out() << "System Voltages:" << console::endl;
            console::Out() << "  car battery  = " << Volts(car / 10.0) << " volts" << console::endl;
            console::Out() << "  coin battery = " << Volts(coin / 100.0) << " volts" << console::endl;
        }
    } else if (accelTest) {
        result = diagnosticsInstance->AccelTest() ? 1 : 0;
        console::Out() << (result == 1 ? "Accelerometer is OK!" : "Accelerometer failed!") << console::endl;
    } else if (frontPanelTest) {
        result = RunMonitorBranch(monitorFrontPanelKeyPressThread);
    } else if (cameraTest) {
        result = RunMonitorBranch(monitorCameraKeyPressThread);
    }
    return result;
}

namespace {

int Run(int argc, char** argv) {
    // Blocked for the whole run, handled where the program waits: a hold is
    // then cut short and the device put back; monitoring ends as after Ctrl-C.
    termination::TakeOver(handleInterrupt);
    LogClient::Instance().Level(protocol::log_level::kDiagnosticsCliMask);
    endpointName = "DiagnosticsCli_" + std::to_string(getpid());
    timing::ClearInterrupt();
    interruptEndsTest = false;
    diagnosticModeNotRegained = false;
    int status = kExitSuccess;
    {
        DiagnosticsCli cli(endpointName);
        status = cli.Go(argv, argc, shortOptions, longOptions);
    }
    return standard_streams::CheckOutput(status);
}

// Where an allocation failure outside the test ends up (start-up, the
// options, the report's last check). The device has not been changed
// then: a log level set by -s is what was asked for.
int RunGuarded(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        out_of_memory::Report();
        return kExitFailure;
    }
}

}  // namespace

int DIAGNOSTICSCLI_ENTRY(int argc, char** argv) {
    if (!standard_streams::OpenMissing()) return kExitFailure;
    const out_of_memory::Reserve reserve;
    if (!reserve.Held()) {
        out_of_memory::Report();
        return kExitFailure;
    }
    // Each run starts with both writers fresh (the in-process tests run
    // the program many times).
    console::Out().Restart();
    console::Err().Restart();
    const int status = RunGuarded(argc, argv);
    (void)console::Out().Flush();  // a failure was reported, or the run ended by running out of memory
    (void)console::Err().Flush();  // nowhere left to report a failure of its own
    const int signo = timing::InterruptSignal();
    if (signo != 0 && !(interruptEndsTest && termination::EndsMonitoring(signo))) termination::EndBySignal(signo);
    return status;
}
