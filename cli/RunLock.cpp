#include "RunLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Console.h"
#include "ErrnoText.h"

namespace run_lock {

namespace {

// A holder that lets go between our refused attempt and the question who it
// is: we try again, this many times in all, then call the device busy.
constexpr int kAttempts = 3;

// The whole file, however long it grows (it stays empty).
struct flock WholeFile(Mode mode) {
    struct flock region {};
    region.l_type = mode == Mode::Exclusive ? F_WRLCK : F_RDLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0;
    return region;
}

// Whether another process's lock still keeps `mode` from us, and whose: its
// id, or 0 when the kernel cannot say (a holder in another PID namespace,
// or the question failed; the device is busy all the same).
bool Conflict(int fd, Mode mode, pid_t& holder) {
    struct flock probe = WholeFile(mode);
    if (fcntl(fd, F_GETLK, &probe) != 0) {
        holder = 0;
        return true;
    }
    holder = probe.l_pid > 0 ? probe.l_pid : 0;
    return probe.l_type != F_UNLCK;
}

std::string Busy(pid_t holder) {
    const std::string who = holder > 0 ? "process " + std::to_string(holder) : "another process";
    return "the device is busy: " + who + " is testing it";
}

}  // namespace

RunLock::~RunLock() {
    if (fd >= 0) (void)close(fd);
}

void RunLock::Place(const std::string& runtimeDir) { path = runtimeDir + "/" + kFileName; }

bool RunLock::Acquire(Mode mode) {
    if (mode <= held || path.empty()) return true;
    if (fd < 0 && !Open()) return false;
    pid_t holder = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct flock region = WholeFile(mode);
        // F_SETLK, not F_SETLKW: a second tester must hear at once that the
        // device is taken. A refused raise keeps our shared lock.
        if (fcntl(fd, F_SETLK, &region) == 0) {
            held = mode;
            return true;
        }
        if (errno != EAGAIN && errno != EACCES) {
            return Fail(kExitUsage, "cannot lock the device: " + path + ": " + errno_text::Describe(errno));
        }
        if (Conflict(fd, mode, holder)) break;
    }
    return Fail(kExitBusy, Busy(holder));
}

bool RunLock::Open() {
    // A link put in place of the file must not make us create or lock
    // another one, nor a FIFO or device there hold the run up.
    const int opened = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (opened < 0) return Fail(kExitUsage, "cannot lock the device: " + path + ": " + errno_text::Describe(errno));
    struct stat info {};
    const bool described = fstat(opened, &info) == 0;
    const std::string why = described ? "not a regular file" : errno_text::Describe(errno);
    if (!described || !S_ISREG(info.st_mode)) {
        (void)close(opened);
        return Fail(kExitUsage, "cannot lock the device: " + path + ": " + why);
    }
    fd = opened;
    return true;
}

bool RunLock::Fail(ExitStatus status, const std::string& why) {
    failure = status;
    console::Err() << "DiagnosticsCli: " << why << console::endl;
    return false;
}

}  // namespace run_lock
