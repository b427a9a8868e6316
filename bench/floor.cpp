// Bare processes that the whole-process figures are measured against.
//
//   bench_floor reader   Descriptor 3 is a SOCK_SEQPACKET socket carrying
//                        front-panel events in the wire format; writes the
//                        line DiagnosticsCli would write for each (one
//                        write(2) per line) until the peer closes.
//   bench_floor evdev NODE [relay]
//                        Reads the input device NODE as struct input_event
//                        (poll, then read, as a bare evdev reader does) and
//                        writes the line DiagnosticsCli -f would write for
//                        each press and release of a front-panel key (one
//                        write(2) per line), ticks from the events' times,
//                        until killed. With "relay", sends each as the
//                        front-panel event record on descriptor 3 (a
//                        SOCK_SEQPACKET socket) instead, for `reader`.
//   bench_floor ppoll    Blocks SIGINT, prints "ready", waits in ppoll with
//                        SIGINT deliverable only there, and prints
//                        "interrupted" when the signal cut the wait short.
//   bench_floor sleep MS [MS...]
//                        Sleeps each MS in turn (relative nanosleep, as the
//                        device tests do): the timer floor of the holds.
//   bench_floor rss PROGRAM [ARG...]
//                        Runs PROGRAM (standard output to /dev/null) and
//                        prints "OWN_KIB PEAK_KIB STATUS": this launcher's
//                        own peak RSS and PROGRAM's. The kernel folds the
//                        pre-exec image of a forked child into its peak, so
//                        the launcher must be far smaller than PROGRAM: this
//                        file uses only the C library (linked --as-needed),
//                        and OWN_KIB lets the caller check.
// Every wait is bounded (30 s); exit status 1 when a bound ran out.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

int Reader() {
    const int fd = 3;
    timeval bound{kBoundSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    unsigned char record[4112];
    char line[128];
    for (;;) {
        const ssize_t n = recv(fd, record, sizeof record, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return 0;
        if (n < 0) return 1;
        if (n != 22) continue;  // 16-byte header + 6-byte front-panel item
        const unsigned char* item = record + 16;
        const unsigned button = (static_cast<unsigned>(item[2]) << 8) | item[3];
        const unsigned ticks = (static_cast<unsigned>(item[4]) << 8) | item[5];
        int length = 0;
        if (item[1] != 0) {
            length = std::snprintf(line, sizeof line, "Button(%s), fromHardware(%s), State(Up), ticks(%u)\n",
                                   button < 6 ? kButtons[button] : "?", item[0] != 0 ? "YES" : "NO", ticks);
        } else {
            length = std::snprintf(line, sizeof line, "Button(%s), fromHardware(%s), State(Down)\n",
                                   button < 6 ? kButtons[button] : "?", item[0] != 0 ? "YES" : "NO");
        }
        if (!WriteAll(line, static_cast<std::size_t>(length))) return 1;
    }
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

// One press or release: a line on standard output, or the event record
// `reader` turns into the same line.
bool Report(bool relay, unsigned button, bool up, long long ticks) {
    if (relay) {
        unsigned char record[22] = {};
        record[16] = 1;  // from hardware
        record[17] = up ? 1 : 0;
        record[18] = static_cast<unsigned char>(button >> 8);
        record[19] = static_cast<unsigned char>(button);
        record[20] = static_cast<unsigned char>(ticks >> 8);
        record[21] = static_cast<unsigned char>(ticks);
        return send(3, record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record);
    }
    char line[128];
    const int length =
        up ? std::snprintf(line, sizeof line, "Button(%s), fromHardware(YES), State(Up), ticks(%lld)\n",
                           kButtons[button], ticks)
           : std::snprintf(line, sizeof line, "Button(%s), fromHardware(YES), State(Down)\n", kButtons[button]);
    return WriteAll(line, static_cast<std::size_t>(length));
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

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

int Ppoll() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigset_t blocked;
    sigset_t waitMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    sigdelset(&waitMask, SIGINT);
    if (!WriteAll("ready\n", 6)) return 1;
    const timespec bound{kBoundSeconds, 0};
    while (!interrupted) {
        const int rc = ppoll(nullptr, 0, &bound, &waitMask);
        if (rc == 0) return 1;
    }
    return WriteAll("interrupted\n", 12) ? 0 : 1;
}

// Peak RSS of this process's current image (VmHWM), in KiB; what a forked
// child carries into its exec at most.
long OwnPeakKib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

int Rss(char** argv) {
    const long own = OwnPeakKib();
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
        execv(argv[0], argv);
        _exit(127);
    }
    int raw = 0;
    rusage usage{};
    const timespec pause{0, 1000000};
    for (int waited = 0;; ++waited) {
        const pid_t done = wait4(pid, &raw, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return 1;
        if (waited == kBoundSeconds * 1000) {
            kill(pid, SIGKILL);
            wait4(pid, &raw, 0, &usage);
            return 1;
        }
        nanosleep(&pause, nullptr);
    }
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    char line[96];
    const int length = std::snprintf(line, sizeof line, "%ld %ld %d\n", own, usage.ru_maxrss, status);
    return WriteAll(line, static_cast<std::size_t>(length)) ? 0 : 1;
}

int Sleep(int count, char** ms) {
    for (int i = 0; i < count; ++i) {
        const long value = std::strtol(ms[i], nullptr, 10);
        if (value < 0 || value > kBoundSeconds * 1000) return 1;
        timespec left{value / 1000, (value % 1000) * 1000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "reader") == 0) return Reader();
    if (argc == 2 && std::strcmp(argv[1], "ppoll") == 0) return Ppoll();
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "evdev") == 0) {
        return Evdev(argv[2], argc == 4 && std::strcmp(argv[3], "relay") == 0);
    }
    if (argc >= 3 && std::strcmp(argv[1], "rss") == 0) return Rss(argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) return Sleep(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: bench_floor reader|evdev NODE [relay]|ppoll|sleep MS...|rss PROGRAM [ARG...]\n");
    return 2;
}
