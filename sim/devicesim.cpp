// devicesim: runs the simulated device's services until SIGTERM or SIGINT.
//
// Prints "devicesim: ready in DIR" once every service listens. Lines of the
// steering language come from --script FILE first, then from standard input.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "DeviceSim.h"
#include "RuntimeDir.h"

namespace {

// Printed as it stands on standard output for --help or -h.
const char kHelp[] =
    "Usage: devicesim [--runtime-dir DIR] [--record FILE] [--script FILE] [--no-stdin]\n"
    "\n"
    "Serves the device's platform services (UserInputHal, PowerHal, AccelHal,\n"
    "SystemManager) in DIR (default: $VIVU_RUNTIME_DIR, /run/vivu for root,\n"
    "$XDG_RUNTIME_DIR/vivu or /tmp/vivu-UID), created with mode 0700.\n"
    "Prints 'devicesim: ready in DIR' when every service listens; exits with\n"
    "status 0 on SIGTERM, SIGINT or 'quit', removing its sockets.\n"
    "\n"
    "  --record FILE  write one line per served request:\n"
    "                 MS ENDPOINT SERVICE OPERATION ARGS... -> REPLY\n"
    "                 (MS: CLOCK_MONOTONIC milliseconds; REPLY: status and outputs,\n"
    "                 or 'none' when the request was never answered)\n"
    "  --script FILE  run FILE's lines first, then standard input's\n"
    "  --no-stdin     do not read commands from standard input\n"
    "\n"
    "Commands (one per line; '#' starts a comment):\n"
    "  refuse OP [ARG...] [status S]   refuse OP always, or when its first\n"
    "                                  arguments are ARG... (status S, default 1)\n"
    "  refuse OP call N [status S]     refuse only the Nth call of OP\n"
    "  accept OP | accept all          forget the refusals of OP (or of all)\n"
    "  delay OP MS                     answer OP after MS milliseconds (0: at once)\n"
    "  silent OP                       never answer OP\n"
    "  accel pass|fail                 result of the accelerometer diagnostics\n"
    "  voltage CAR COIN                readings: tenths and hundredths of a volt\n"
    "  publish [request] [every MS] [now] | publish never\n"
    "                                  how voltage status is published\n"
    "                                  (default: request every 1000)\n"
    "  front BUTTON up|down [hw|sw] [ticks N] [after MS] [burst N]\n"
    "                                  front-panel button event(s)\n"
    "  camera PORT BUTTON up|down [ticks N] [after MS] [burst N]\n"
    "                                  camera button event(s)\n"
    "  drop SERVICE                    close every connection to SERVICE\n"
    "  malformed SERVICE [short|empty|badmagic|unknown|oversized|unsubscribed|badsize] [burst N]\n"
    "                                  send bad messages to SERVICE's subscribers\n"
    "  stop SERVICE | start SERVICE | restart SERVICE [MS]\n"
    "                                  take a service away and back (restart: 500 ms)\n"
    "  sleep MS                        pause this script\n"
    "  echo TEXT                       print TEXT once the lines before it ran\n"
    "  quit                            exit\n"
    "\n"
    "OP: Subscribe SetDisplayMode SetCameraMode EnterDarkMode SetBrightness\n"
    "    SetCameraBrightness EnableDiagMode DisableDiagMode GetVoltages\n"
    "    DoDiagnostics SetLogLevel\n"
    "BUTTON (front): Power Menu Up Down Select Back, or a number\n"
    "BUTTON (camera): Snapshot Record Pair, or a number; PORT: Front Rear Left Right, or a number\n";

// runtimeDir stays empty until ParseArguments fills in runtime_dir::Path(); only --no-stdin clears
// readStdin.
struct Settings {
    std::string runtimeDir;
    std::string recordFile;
    std::string scriptFile;
    bool readStdin = true;
};

// Returns 0 to go on, otherwise the exit status.
int ParseArguments(int argc, char** argv, Settings& settings) {
    // An option that takes a value needs one after it. A trailing "--record" with nothing after it
    // is reported as a bad argument, with exit status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            (void)std::fputs(kHelp, stdout);
            // -1 marks help: main turns it into exit status 0 without starting any service.
            return -1;
        }
        if (arg == "--runtime-dir" && hasValue) {
            // If the option is given again, the later value replaces the earlier one.
            settings.runtimeDir = argv[++i];
        } else if (arg == "--record" && hasValue) {
            settings.recordFile = argv[++i];
        } else if (arg == "--script" && hasValue) {
            settings.scriptFile = argv[++i];
        } else if (arg == "--no-stdin") {
            settings.readStdin = false;
        } else {
            (void)std::fprintf(stderr, "devicesim: bad argument '%s' (try --help)\n", arg.c_str());
            return 2;
        }
    }
    // An empty --runtime-dir value also falls back to the default directory.
    if (settings.runtimeDir.empty()) settings.runtimeDir = runtime_dir::Path();
    return 0;
}

// Runs each line through DeviceSim::Execute in order, numbering lines from 1 for messages like
// "devicesim: stdin:3: ...". A line whose text after leading spaces, tabs and carriage returns
// begins with "quit" sends SIGTERM to this process, so main's sigwait wakes and exits the same way
// as for an outside stop.
void RunLines(sim::DeviceSim& device, std::istream& in, const std::string& source) {
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // The first test keeps an all-blank line from reaching substr with npos, which would throw
        // std::out_of_range.
        if (line.find_first_not_of(" \t\r") != std::string::npos &&
            line.substr(line.find_first_not_of(" \t\r"), 4) == "quit") {
            kill(getpid(), SIGTERM);
            return;
        }
        std::string error;
        if (!device.Execute(line, error)) {
            (void)std::fprintf(stderr, "devicesim: %s:%d: %s\n", source.c_str(), number, error.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const int parsed = ParseArguments(argc, argv, settings);
    // Help exits with status 0 and a bad argument with status 2.
    if (parsed != 0) return parsed < 0 ? 0 : parsed;

    // Signals are taken synchronously by sigwait below; every thread started
    // from here on inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        (void)std::fprintf(stderr, "devicesim: cannot block signals\n");
        return 1;
    }

    // Never destroyed: the command reader may still hold it when we exit.
    auto* device = new sim::DeviceSim(settings.runtimeDir);
    std::string error;
    // A --record failure ends the run with status 1 before Start is tried.
    if (!settings.recordFile.empty() && !device->RecordTo(settings.recordFile, error)) {
        (void)std::fprintf(stderr, "devicesim: %s\n", error.c_str());
        return 1;
    }
    if (!device->Start(error)) {
        (void)std::fprintf(stderr, "devicesim: %s\n", error.c_str());
        return 1;
    }
    // Printed only after Start succeeds. The explicit flush matters because standard output to a
    // pipe is fully buffered, and a waiting program would otherwise not see the line.
    std::printf("devicesim: ready in %s\n", settings.runtimeDir.c_str());
    (void)std::fflush(stdout);

    // The thread holds the device pointer and its own copy of settings, so it does not depend on
    // main's locals. An unreadable script is reported and standard input is still read; after a
    // quit in the script, RunLines returns and standard input is read until the process exits.
    std::thread reader([device, settings] {
        if (!settings.scriptFile.empty()) {
            std::ifstream script(settings.scriptFile);
            if (!script) {
                (void)std::fprintf(stderr, "devicesim: cannot read %s\n", settings.scriptFile.c_str());
            } else {
                RunLines(*device, script, settings.scriptFile);
            }
        }
        if (settings.readStdin) RunLines(*device, std::cin, "stdin");
    });
    // Never joined: _exit ends the thread together with the process.
    reader.detach();

    int signal = 0;
    // sigwait is retried on error until SIGINT or SIGTERM arrives. Either one leads to the same
    // stop and exit status 0.
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    // The services stop before the flushes. _exit skips atexit handlers and stdio's own flushing,
    // so both streams are flushed by hand first.
    device->Stop();
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    // The reader may be blocked on standard input; end without unwinding it.
    _exit(0);
}
