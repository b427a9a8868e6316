// devicesim: serves the simulated device's services until SIGTERM, SIGINT or
// `quit`, then returns from main, closing everything. Started with SIGINT
// ignored (a shell without job control starts `devicesim &` so), it keeps
// ignoring it: Ctrl-C at that terminal is meant for the foreground program.
//
// Everything runs on the one thread, in the host's poll loop: requests,
// timers, the lines of --script and of standard input, and the stop signals.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Device.h"
#include "ErrnoText.h"
#include "RuntimeDir.h"
#include "Script.h"
#include "ServiceHost.h"
#include "Timeline.h"

namespace {

const char kUsage[] =
    "Usage: devicesim [--runtime-dir DIR] [--record FILE] [--script FILE] [--no-stdin]\n"
    "\n"
    "Serves the device's platform services (UserInputHal, PowerHal, AccelHal,\n"
    "SystemManager) in DIR (default: $VIVU_RUNTIME_DIR, /run/vivu for root,\n"
    "$XDG_RUNTIME_DIR/vivu or /tmp/vivu-UID), created with mode 0700.\n"
    "Prints 'devicesim: ready in DIR' once every service listens and every line\n"
    "of the script before its first 'sleep' has taken effect; exits with status 0\n"
    "on SIGTERM, SIGINT (unless started with it ignored) or 'quit', removing its\n"
    "sockets. Standard input, when it is a terminal, is read only while devicesim\n"
    "is in its foreground ('devicesim &' serves without reading it).\n"
    "\n"
    "  --record FILE  write one line per served request:\n"
    "                 MS ENDPOINT SERVICE OPERATION ARGS... -> REPLY\n"
    "                 (MS: CLOCK_MONOTONIC milliseconds; REPLY: status and outputs,\n"
    "                 or 'none' when the request was never answered)\n"
    "  --script FILE  run FILE's lines first, then standard input's\n"
    "  --no-stdin     do not read commands from standard input\n"
    "\n"
    "Commands (one per line; '#' starts a comment):\n";

const char kNames[] =
    "\n"
    "OP: Subscribe SetDisplayMode SetCameraMode EnterDarkMode SetBrightness\n"
    "    SetCameraBrightness EnableDiagMode DisableDiagMode GetVoltages\n"
    "    DoDiagnostics SetLogLevel\n"
    "SERVICE: UserInputHal PowerHal AccelHal SystemManager\n";

struct Settings {
    std::string runtimeDir;
    std::string recordFile;
    std::string scriptFile;
    bool readStdin = true;
};

// Returns 0 to go on, -1 after --help, otherwise the exit status.
int ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            (void)std::printf("%s%s%s", kUsage, sim::CommandHelp().c_str(), kNames);
            return -1;
        }
        if (arg == "--runtime-dir" && hasValue) {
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
    if (settings.runtimeDir.empty()) settings.runtimeDir = runtime_dir::Path();
    return 0;
}

int Fail(const std::string& what) {
    (void)std::fprintf(stderr, "devicesim: %s\n", what.c_str());
    return 1;
}

// The timeline reads the terminal only in its foreground, but the process
// may be moved to the background between that check and the read: the read
// then fails with EIO, which the timeline understands, instead of the
// terminal stopping the whole simulator.
bool ReadsFromTheBackgroundFail() { return signal(SIGTTIN, SIG_IGN) != SIG_ERR; }

// Closes the record file however main returns.
struct RecordFile {
    std::FILE* file = nullptr;
    ~RecordFile() {
        if (file != nullptr) (void)std::fclose(file);
    }
};

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const int parsed = ParseArguments(argc, argv, settings);
    if (parsed != 0) return parsed < 0 ? 0 : parsed;

    const int signals = ipc::StopSignals();
    if (signals < 0) return Fail("cannot take SIGINT and SIGTERM: " + errno_text::Describe(errno));
    if (!ReadsFromTheBackgroundFail()) return Fail("cannot ignore SIGTTIN: " + errno_text::Describe(errno));
    sim::ServiceHost host("devicesim", settings.runtimeDir, sim::Device::ServiceNames());
    sim::Device device(host);
    sim::Timeline timeline(host, device);
    RecordFile record;
    std::string error;
    if (!settings.recordFile.empty()) {
        record.file = std::fopen(settings.recordFile.c_str(), "w");
        if (record.file == nullptr)
            return Fail("cannot write " + settings.recordFile + ": " + errno_text::Describe(errno));
        device.RecordTo(record.file);
    }
    if (!settings.scriptFile.empty() && !timeline.AddScript(settings.scriptFile, error)) return Fail(error);
    if (!host.Open(error)) return Fail(error);
    device.PowerOn();
    host.Watch(signals, [&host] { host.Quit(); });
    if (settings.readStdin) timeline.ReadFrom(STDIN_FILENO);
    timeline.Advance();  // the script up to its first sleep
    std::printf("devicesim: ready in %s\n", settings.runtimeDir.c_str());
    (void)std::fflush(stdout);

    const bool served = host.Run();
    host.Unwatch(signals);
    close(signals);
    return served ? 0 : 1;
}
