#include "LogClient.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "InterruptibleWrite.h"
#include "Protocol.h"
#include "SystemLog.h"

// Every program links this file: a build that left a 32-bit time_t or off_t
// (a 32-bit target without _TIME_BITS=64 and _FILE_OFFSET_BITS=64) would
// stamp records wrongly after January 2038 and stop appending to a log file
// past 2 GiB.
static_assert(sizeof(std::time_t) >= 8, "time_t must be 64 bits wide: build with -D_TIME_BITS=64");
static_assert(sizeof(off_t) >= 8, "off_t must be 64 bits wide: build with -D_FILE_OFFSET_BITS=64");

namespace {

constexpr const char* kSystemLogPath = "/dev/log";
// Records go to the system log under this facility.
constexpr int kFacility = LOG_USER;

// The first line of a small file (without its newline); empty when it
// cannot be read.
std::string ReadFirstLine(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char content[256];
    ssize_t n = -1;
    do {
        n = read(fd, content, sizeof content);
    } while (n < 0 && errno == EINTR);
    (void)close(fd);  // read only: nothing to lose
    if (n <= 0) return std::string();
    const std::string text(content, static_cast<std::size_t>(n));
    return text.substr(0, text.find('\n'));
}

// The program's base name as it was started (argv[0]); under an emulator or
// valgrind /proc/self/comm names the host tool instead, so that is only the
// fallback.
std::string ReadProcessName() {
    const char* invoked = program_invocation_short_name;
    if (invoked != nullptr && *invoked != '\0') return invoked;
    std::string name = ReadFirstLine("/proc/self/comm");
    return name.empty() ? "vivu" : name;
}

// The record's level bits pick its syslog severity, the most severe bit first.
int SyslogSeverity(unsigned level) {
    namespace log_level = protocol::log_level;
    if (level & log_level::kError) return LOG_ERR;
    if (level & log_level::kWarning) return LOG_WARNING;
    if (level & log_level::kNotice) return LOG_NOTICE;
    if (level & log_level::kInfo) return LOG_INFO;
    return LOG_DEBUG;
}

bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// The text with every control character written out (\n, \r, \t, else
// \xHH): both destinations are line-oriented, and a newline taken from the
// environment (a runtime directory's name) must not start a record of its own.
std::string Escaped(const std::string& text) {
    std::size_t first = 0;
    while (first < text.size() && !IsControl(text[first])) ++first;
    if (first == text.size()) return text;
    std::string escaped = text.substr(0, first);
    for (std::size_t i = first; i < text.size(); ++i) {
        const char c = text[i];
        if (!IsControl(c)) {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else {
            char hex[5];
            (void)std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            escaped += hex;
        }
    }
    return escaped;
}

// Writes the line; on a non-blocking descriptor, only what it takes now.
void WriteLine(int fd, const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // full (EAGAIN) or failing: the rest of this record is lost
        done += static_cast<std::size_t>(n);
    }
}

// Appends one line to VIVU_LOG_FILE with a single write(2), so records of
// several processes sharing the file never interleave within a line. The
// file is opened without waiting (a FIFO with no reader fails at once with
// ENXIO) and written only when it is a regular file or a character device:
// a FIFO or socket with a reader that stops reading would stall the program.
// Anything else gets nothing, silently: the mirror is a convenience and the
// program's output must not change with it.
const char* LogFilePath() {
    const char* path = std::getenv("VIVU_LOG_FILE");
    return path != nullptr && *path != '\0' ? path : nullptr;
}

void AppendToLogFile(const std::string& line) {
    const char* path = LogFilePath();
    if (path == nullptr) return;
    if (std::strcmp(path, "-") == 0) {
        // Standard error is the caller's to set up, as for every other line
        // the program writes there; a reader that stopped reading must not
        // hold off a termination signal.
        (void)interruptible::Write(STDERR_FILENO, line.data(), line.size());
        return;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return;
    struct stat status {};
    if (fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISCHR(status.st_mode))) {
        WriteLine(fd, line);
    }
    (void)close(fd);  // nothing was buffered; a failed close loses nothing more
}

}  // namespace

LogClient& LogClient::Instance() {
    // Never destroyed: a record written while the process exits (from
    // another thread or a static destructor) still finds its client.
    static LogClient* const instance = new LogClient;
    return *instance;
}

LogClient::LogClient()
    : mask(protocol::log_level::kDefaultMask),
      processName(ReadProcessName()),
      pid(getpid()),
      systemLog(std::make_unique<SystemLogSocket>(kSystemLogPath)) {
    // Without the handler a forked child would log under its parent's id;
    // if it cannot be installed the child's records carry the parent's id.
    (void)pthread_atfork(nullptr, nullptr, &LogClient::RefreshPidAfterFork);
}

LogClient::~LogClient() = default;

void LogClient::RefreshPidAfterFork() { Instance().pid.store(getpid()); }

std::string LogClient::SystemLogPath(const std::string& path) {
    const std::lock_guard<std::mutex> lock(writing);
    std::string previous = systemLog->Path();
    systemLog = std::make_unique<SystemLogSocket>(path);
    return previous;
}

bool LogClient::Wanted(unsigned level) {
    if ((Level() & level) == 0u) return false;
    if (LogFilePath() != nullptr) return true;
    const std::lock_guard<std::mutex> lock(writing);
    return systemLog->Reachable(SystemLogSocket::Clock::now());
}

void LogClient::Write(unsigned level, const std::string& recordProcess, const std::string& text) {
    const std::string message = Escaped(text);
    // The name is cut at 40 characters, as syslog tags are kept short.
    const std::string name = Escaped(recordProcess.substr(0, 40));
    const std::string tag = name + "[" + std::to_string(pid.load()) + "]";
    char levelText[16];
    (void)std::snprintf(levelText, sizeof levelText, "<0x%02x> ", level);
    const std::string line = tag + " " + levelText + message + "\n";

    const std::lock_guard<std::mutex> lock(writing);
    (void)systemLog->Send(kFacility | SyslogSeverity(level), tag, message, SystemLogSocket::Clock::now());
    AppendToLogFile(line);
}

LogText& LogMsg::Log(unsigned level, const std::string& processName) {
    opened = true;
    recordLevel = level;
    recordProcess = processName;
    text.Clear();
    return text;
}

SysLogMsg::~SysLogMsg() {
    if (!opened) return;
    LogClient::Instance().Write(recordLevel, recordProcess, text.Text());
}
