// boardhal: serves the device's platform services from the board's own
// kernel devices, as its board file maps them, until SIGTERM or SIGINT;
// then puts back every change a client still holds and returns from main,
// closing everything. Started with SIGINT ignored, it keeps ignoring it.
//
// Everything runs on the one thread, in the host's poll loop: requests,
// the voltage timer, the input devices and the stop signals.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BoardFile.h"
#include "BoardService.h"
#include "Devices.h"
#include "ErrnoText.h"
#include "Probe.h"
#include "RuntimeDir.h"
#include "ServiceHost.h"
#include "Sysfs.h"

namespace {

const char kUsage[] =
    "Usage: boardhal [--board FILE] [--runtime-dir DIR] [--record FILE]\n"
    "       boardhal --probe\n"
    "\n"
    "Serves the device's platform services (UserInputHal, PowerHal, AccelHal,\n"
    "SystemManager) from this board's LEDs, backlight, voltage inputs,\n"
    "accelerometer and buttons, as the board file maps them, in DIR (default:\n"
    "$VIVU_RUNTIME_DIR, /run/vivu for root, $XDG_RUNTIME_DIR/vivu or\n"
    "/tmp/vivu-UID), created with mode 0700. Prints 'boardhal: ready in DIR'\n"
    "once every service listens. Every change belongs to the client that made\n"
    "it: it is put back when that client's connection closes, and on SIGTERM\n"
    "or SIGINT before boardhal exits with status 0.\n"
    "\n"
    "  --board FILE        the board file (default /etc/boardhal/board.toml)\n"
    "  --runtime-dir DIR   serve in DIR\n"
    "  --record FILE       write one line per change to the board: MS PATH VALUE\n"
    "                      (MS: CLOCK_MONOTONIC milliseconds; VALUE what was\n"
    "                      written, or grab or release for an input device;\n"
    "                      followed by !ERRNO when it failed)\n"
    "  --probe             list what the board has and print a board file made\n"
    "                      from it, then exit\n"
    "  -h, --help          print this text and exit\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 could not start (a board file error\n"
    "says FILE:LINE:COLUMN), 2 bad arguments.\n";

struct Settings {
    std::string boardFile = board::kDefaultBoardFile;
    std::string runtimeDir;
    std::string recordFile;
    bool probe = false;
};

// Returns 0 to go on, -1 after --help, otherwise the exit status.
int ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            (void)std::fputs(kUsage, stdout);
            return -1;
        }
        if (arg == "--board" && hasValue) {
            settings.boardFile = argv[++i];
        } else if (arg == "--runtime-dir" && hasValue) {
            settings.runtimeDir = argv[++i];
        } else if (arg == "--record" && hasValue) {
            settings.recordFile = argv[++i];
        } else if (arg == "--probe") {
            settings.probe = true;
        } else {
            (void)std::fprintf(stderr, "boardhal: bad argument '%s' (try --help)\n", arg.c_str());
            return 2;
        }
    }
    if (settings.runtimeDir.empty()) settings.runtimeDir = runtime_dir::Path();
    return 0;
}

int Fail(const std::string& what) {
    (void)std::fprintf(stderr, "boardhal: %s\n", what.c_str());
    return 1;
}

long long MonotonicMs() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The --record file: one line per change to the board (an attribute
// written, an input device grabbed or released), flushed as written so
// that a test reads each change while boardhal runs.
class WriteRecord {
public:
    ~WriteRecord() {
        if (file != nullptr) (void)std::fclose(file);
    }
    bool Open(const std::string& path) {
        file = std::fopen(path.c_str(), "w");
        return file != nullptr;
    }
    void Attach(board::Sysfs& sysfs) {
        if (file == nullptr) return;
        sysfs.OnWrite(
            [this](const std::string& path, const std::string& value, int error) { Add(path, value, error); });
    }
    void Attach(board::BoardService& service) {
        if (file == nullptr) return;
        service.OnGrab(
            [this](const std::string& path, bool grab, int error) { Add(path, grab ? kGrabbed : kReleased, error); });
    }

private:
    static constexpr char kGrabbed[] = "grab";
    static constexpr char kReleased[] = "release";

    void Add(const std::string& path, const std::string& value, int error) {
        const std::string outcome = error == 0 ? "" : " !" + board::ErrnoName(error);
        (void)std::fprintf(file, "%lld %s %s%s\n", MonotonicMs(), path.c_str(), value.c_str(), outcome.c_str());
        (void)std::fflush(file);
    }

    std::FILE* file = nullptr;
};

// Started by systemd as a Type=notify service, boardhal tells it its state
// ("READY=1" once every service listens, "STOPPING=1"): one datagram to the
// socket $NOTIFY_SOCKET names, a path or, after '@', an abstract name. It
// never waits for the service manager. Without the variable, nothing to do.
void NotifyServiceManager(const char* state) {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || *socketName == '\0') return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socketName);
    if ((socketName[0] != '/' && socketName[0] != '@') || length >= sizeof address.sun_path) {
        (void)std::fprintf(stderr, "boardhal: NOTIFY_SOCKET '%s' is no socket address\n", socketName);
        return;
    }
    std::memcpy(address.sun_path, socketName, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool sent = fd >= 0 && sendto(fd, state, std::strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&address), addressLength) >= 0;
    const int error = errno;
    if (fd >= 0) (void)close(fd);  // a datagram socket that sent or failed: nothing to lose
    if (!sent) {
        (void)std::fprintf(stderr, "boardhal: cannot tell the service manager %s: %s\n", state,
                           errno_text::Describe(error).c_str());
    }
}

bool LoadBoard(const std::string& path, board::Board& board) {
    std::vector<std::string> errors;
    if (board::LoadBoardFile(path, board, errors)) return true;
    for (const std::string& error : errors) (void)std::fprintf(stderr, "boardhal: %s\n", error.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    const int parsed = ParseArguments(argc, argv, settings);
    if (parsed != 0) return parsed < 0 ? 0 : parsed;

    board::Sysfs sysfs;
    if (settings.probe) {
        (void)std::fputs(board::Probe(sysfs).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    board::Board board;
    if (!LoadBoard(settings.boardFile, board)) return 1;
    WriteRecord record;
    if (!settings.recordFile.empty() && !record.Open(settings.recordFile)) {
        return Fail("cannot write " + settings.recordFile + ": " + errno_text::Describe(errno));
    }
    record.Attach(sysfs);
    const board::Availability availability = board::FindDevices(sysfs, board);
    for (const std::string& line : availability.report) (void)std::fprintf(stderr, "boardhal: %s\n", line.c_str());

    const int signals = ipc::StopSignals();
    if (signals < 0) return Fail("cannot take SIGINT and SIGTERM: " + errno_text::Describe(errno));
    ipc::ServiceHost host("boardhal", settings.runtimeDir, board::BoardService::ServiceNames());
    board::BoardService service(host, sysfs, board, availability);
    record.Attach(service);
    for (const std::string& line : service.StartInputs()) (void)std::fprintf(stderr, "boardhal: %s\n", line.c_str());
    std::string error;
    if (!host.Open(error)) return Fail(error);
    host.Watch(signals, [&host] { host.Quit(); });
    std::printf("boardhal: ready in %s\n", settings.runtimeDir.c_str());
    (void)std::fflush(stdout);
    NotifyServiceManager("READY=1");

    const bool served = host.Run();
    NotifyServiceManager("STOPPING=1");
    // What clients still hold goes back before their connections close.
    service.PutEverythingBack();
    host.Unwatch(signals);
    (void)close(signals);
    host.Close();
    return served ? 0 : 1;
}
