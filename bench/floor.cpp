// Bare processes that the whole-process figures are measured against.
//
//   bench_floor reader SOCKET
//                        Connects to the service at SOCKET (SOCK_SEQPACKET),
//                        introduces itself and subscribes to the front
//                        panel's events, as DiagnosticsCli -f does; then, as
//                        it does, waits in ppoll (SIGINT deliverable only
//                        there) and reads every event record that came,
//                        writing the line DiagnosticsCli would write for
//                        each (a wait for room in ppoll, then one write(2),
//                        per line, as it writes), until SIGINT
//                        (status 0) or the service goes.
//   bench_floor evdev NODE [relay]
//                        Reads the input device NODE as struct input_event
//                        (poll, then read, as a bare evdev reader does) and
//                        writes the line DiagnosticsCli -f would write for
//                        each press and release of a front-panel key (as
//                        `reader` writes), ticks from the events' times,
//                        until killed. With "relay", sends each as its
//                        front-panel event record on descriptor 3 (a
//                        SOCK_SEQPACKET socket) instead, for `relayed`.
//   bench_floor relayed  Writes the line of each event record that comes
//                        on descriptor 3 (a SOCK_SEQPACKET socket), as
//                        `reader` does, until the peer closes it.
//   bench_floor ppoll    Blocks SIGINT, prints "ready", waits in ppoll with
//                        SIGINT deliverable only there, and prints
//                        "interrupted" when the signal cut the wait short.
//   bench_floor rss PROGRAM [ARG...]
//                        Runs PROGRAM (standard output to /dev/null) and
//                        prints "PEAK_KIB STATUS": the peak RSS of PROGRAM's
//                        own image (its VmHWM, read while ptrace holds it at
//                        its exit). The rusage peak would not do: the kernel
//                        folds the pre-exec image of a forked child, this
//                        launcher's pages, into it.
// Every wait is bounded (30 s); exit status 1 when a bound ran out.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "FloorWire.h"

namespace {

constexpr int kBoundSeconds = 30;
constexpr const char* kButtons[] = {"Power", "Menu", "Up", "Down", "Select", "Back"};

bool WriteAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDOUT_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

// The mask a line waits for room with: SIGINT deliverable once the reader
// takes it (TakeSigint).
sigset_t lineWaitMask;
bool haveLineWaitMask = false;

// One report line, as DiagnosticsCli writes each of its lines: it waits
// for room in ppoll first (where a termination signal can cut the wait
// short, so a reader that stopped reading never holds off Ctrl-C), then
// writes.
bool WriteLine(const char* data, std::size_t size) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    const timespec bound{kBoundSeconds, 0};
    int ready = -1;
    do {
        ready = ppoll(&out, 1, &bound, haveLineWaitMask ? &lineWaitMask : nullptr);
    } while (ready < 0 && errno == EINTR && !interrupted);
    return ready > 0 && WriteAll(data, size);
}

// SIGINT handled, blocked but inside the waits; `waitMask` is the mask to
// wait with.
bool TakeSigint(sigset_t& waitMask) {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0) return false;
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    if (sigprocmask(SIG_BLOCK, &blocked, &waitMask) != 0) return false;
    sigdelset(&waitMask, SIGINT);
    lineWaitMask = waitMask;
    haveLineWaitMask = true;
    return true;
}

// Connects to the service at `path`, introduces itself and subscribes to
// the front panel's events; the connection, or -1.
int Subscribe(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval bound{kBoundSeconds, 0};
    constexpr char kName[] = "bench_floor_reader";
    unsigned char hello[floorwire::kHeaderSize + sizeof kName - 1];
    std::memcpy(hello + floorwire::kHeaderSize, kName, sizeof kName - 1);
    const std::size_t helloSize = floorwire::PutHeader(hello, floorwire::kTypeHello, 0, 0, sizeof kName - 1);
    const std::uint32_t topic[] = {floorwire::kFrontPanelGroup, floorwire::kFrontPanelItem};
    unsigned char request[floorwire::kHeaderSize + sizeof topic];
    const std::size_t requestSize = floorwire::PutRequest(request, floorwire::kOpSubscribe, 1, topic, 2);
    unsigned char reply[floorwire::kMaxRecord];
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, hello, helloSize, MSG_NOSIGNAL) != static_cast<ssize_t>(helloSize) ||
        send(fd, request, requestSize, MSG_NOSIGNAL) != static_cast<ssize_t>(requestSize) ||
        !floorwire::IsOkReply(reply, static_cast<long>(recv(fd, reply, sizeof reply, 0)), 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The line DiagnosticsCli writes for a front-panel event record; its length.
int EventLine(const unsigned char* item, char (&line)[128]) {
    const unsigned button = (static_cast<unsigned>(item[2]) << 8) | item[3];
    const unsigned ticks = (static_cast<unsigned>(item[4]) << 8) | item[5];
    const char* name = button < 6 ? kButtons[button] : "?";
    const char* fromHardware = item[0] != 0 ? "YES" : "NO";
    if (item[1] != 0) {
        return std::snprintf(line, sizeof line, "Button(%s), fromHardware(%s), State(Up), ticks(%u)\n", name,
                             fromHardware, ticks);
    }
    return std::snprintf(line, sizeof line, "Button(%s), fromHardware(%s), State(Down)\n", name, fromHardware);
}

// Writes the line of each event record that `fd` holds now; false when the
// service is gone or a line could not be written.
bool DrainEvents(int fd) {
    unsigned char record[floorwire::kMaxRecord];
    char line[128];
    for (;;) {
        const ssize_t n = recv(fd, record, sizeof record, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN;
        if (n == 0) return false;
        if (static_cast<std::size_t>(n) != floorwire::kFrontPanelEventSize || record[3] != floorwire::kTypeEvent) {
            continue;
        }
        const int length = EventLine(record + floorwire::kHeaderSize, line);
        if (!WriteLine(line, static_cast<std::size_t>(length))) return false;
    }
}

// As DiagnosticsCli -f reads: a wait in ppoll (SIGINT deliverable only
// there), then every record that has come.
int Reader(const char* path) {
    sigset_t waitMask;
    if (!TakeSigint(waitMask)) return 1;
    const int fd = Subscribe(path);
    if (fd < 0) return 1;
    const timespec bound{kBoundSeconds, 0};
    bool serviceThere = true;
    while (!interrupted && serviceThere) {
        pollfd ready{fd, POLLIN, 0};
        const int rc = ppoll(&ready, 1, &bound, &waitMask);
        if (rc == 0 || (rc < 0 && errno != EINTR)) break;
        if (rc > 0) serviceThere = DrainEvents(fd);
    }
    close(fd);
    return interrupted ? 0 : 1;
}

// The panel's keys as the board of tests/board maps them: the button's
// number, or -1.
int ButtonOfKey(unsigned code) {
    switch (code) {
        case KEY_POWER: return 0;
        case KEY_MENU: return 1;
        case KEY_UP: return 2;
        case KEY_DOWN: return 3;
        case KEY_ENTER: return 4;
        case KEY_BACK: return 5;
        default: return -1;
    }
}

long long Microseconds(const input_event& event) {
    return static_cast<long long>(event.input_event_sec) * 1000000 + static_cast<long long>(event.input_event_usec);
}

// One press or release: its line on standard output, or its event record
// on descriptor 3 for `relayed` to write the same line.
bool Report(bool relay, unsigned button, bool up, long long ticks) {
    unsigned char record[floorwire::kFrontPanelEventSize] = {};
    (void)floorwire::PutHeader(record, floorwire::kTypeEvent, static_cast<std::uint16_t>(floorwire::kFrontPanelItem), 0,
                               6);
    unsigned char* item = record + floorwire::kHeaderSize;
    item[0] = 1;  // from hardware
    item[1] = up ? 1 : 0;
    item[2] = static_cast<unsigned char>(button >> 8);
    item[3] = static_cast<unsigned char>(button);
    item[4] = static_cast<unsigned char>(ticks >> 8);
    item[5] = static_cast<unsigned char>(ticks);
    if (relay) return send(3, record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record);
    char line[128];
    const int length = EventLine(item, line);
    return WriteLine(line, static_cast<std::size_t>(length));
}

int Evdev(const char* node, bool relay) {
    const int fd = open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 1;
    static long long downUs[KEY_CNT];
    input_event events[64];
    auto* bytes = reinterpret_cast<unsigned char*>(events);
    std::size_t kept = 0;  // a pseudo-terminal standing in for the device may split an event
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, kBoundSeconds * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return 1;
        const ssize_t n = read(fd, bytes + kept, sizeof events - kept);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return 1;
        const std::size_t total = kept + static_cast<std::size_t>(n);
        const std::size_t whole = total / sizeof events[0];
        for (std::size_t i = 0; i < whole; ++i) {
            const input_event& event = events[i];
            const int button = event.type == EV_KEY ? ButtonOfKey(event.code) : -1;
            if (button < 0 || (event.value != 0 && event.value != 1)) continue;
            long long ms = 0;
            if (event.value == 1) {
                downUs[event.code] = Microseconds(event);
            } else {
                ms = std::min(std::max((Microseconds(event) - downUs[event.code]) / 1000, 0LL), 65535LL);
            }
            if (!Report(relay, static_cast<unsigned>(button), event.value == 0, ms)) return 1;
        }
        kept = total - whole * sizeof events[0];
        std::memmove(bytes, bytes + whole * sizeof events[0], kept);
    }
}

int Relayed() {
    const int fd = 3;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int rc = poll(&ready, 1, kBoundSeconds * 1000);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return 1;
        if (!DrainEvents(fd)) return 0;  // the relay is gone
    }
}

int Ppoll() {
    sigset_t waitMask;
    if (!TakeSigint(waitMask) || !WriteAll("ready\n", 6)) return 1;
    const timespec bound{kBoundSeconds, 0};
    while (!interrupted) {
        const int rc = ppoll(nullptr, 0, &bound, &waitMask);
        if (rc == 0) return 1;
    }
    return WriteAll("interrupted\n", 12) ? 0 : 1;
}

// The peak RSS (VmHWM) of process `pid`'s current image, in KiB; -1 when
// it cannot be read.
long PeakKibOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::FILE* status = std::fopen(path, "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

bool StoppedAtExit(int raw) { return WIFSTOPPED(raw) && (raw >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)); }

// The child stops at its exec (SIGTRAP, as a tracee) and, asked to, once
// more at its exit while its memory is still there; every other stop is a
// signal for it, passed on.
bool Resume(pid_t pid, int raw, bool& execSeen, long& peakKib) {
    int signal = 0;
    if (!execSeen && WSTOPSIG(raw) == SIGTRAP) {
        execSeen = true;
        if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) return false;
    } else if (StoppedAtExit(raw)) {
        peakKib = PeakKibOf(pid);
    } else {
        signal = WSTOPSIG(raw);
    }
    return ptrace(PTRACE_CONT, pid, nullptr, signal) == 0;
}

int Rss(char** argv) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        execv(argv[0], argv);
        _exit(127);
    }
    int raw = 0;
    bool execSeen = false;
    long peakKib = -1;
    const timespec pause{0, 1000000};
    for (int waited = 0;; ++waited) {
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid && !WIFSTOPPED(raw)) break;
        if (done == pid && Resume(pid, raw, execSeen, peakKib)) continue;
        if ((done < 0 && errno != EINTR) || done == pid || waited == kBoundSeconds * 1000) {
            kill(pid, SIGKILL);
            waitpid(pid, &raw, 0);
            return 1;
        }
        nanosleep(&pause, nullptr);
    }
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    char line[96];
    const int length = std::snprintf(line, sizeof line, "%ld %d\n", peakKib, status);
    return peakKib > 0 && WriteAll(line, static_cast<std::size_t>(length)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "reader") == 0) return Reader(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "ppoll") == 0) return Ppoll();
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "evdev") == 0) {
        return Evdev(argv[2], argc == 4 && std::strcmp(argv[3], "relay") == 0);
    }
    if (argc == 2 && std::strcmp(argv[1], "relayed") == 0) return Relayed();
    if (argc >= 3 && std::strcmp(argv[1], "rss") == 0) return Rss(argv + 2);
    std::fprintf(stderr, "usage: bench_floor reader SOCKET|evdev NODE [relay]|relayed|ppoll|rss PROGRAM [ARG...]\n");
    return 2;
}
