#include "LogClient.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// Default mask until the program sets its own: errors and warnings.
constexpr unsigned kDefaultMask = 0x03;

std::string ReadProcessName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return name;
    return "vivu";
}

int SyslogPriority(unsigned level) {
    if (level & 0x01) return LOG_ERR;
    if (level & 0x02) return LOG_WARNING;
    if (level & 0x04) return LOG_NOTICE;
    if (level & 0x08) return LOG_INFO;
    return LOG_DEBUG;
}

// Appends one line to VIVU_LOG_FILE with a single write(2), so records of
// several processes sharing the file never interleave within a line.
void AppendToLogFile(const std::string& line) {
    const char* path = std::getenv("VIVU_LOG_FILE");
    if (path == nullptr || *path == '\0') return;
    int fd = STDERR_FILENO;
    const bool toStderr = std::strcmp(path, "-") == 0;
    if (!toStderr) {
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (!toStderr) close(fd);
}

}  // namespace

LogClient& LogClient::Instance() {
    static LogClient instance;
    return instance;
}

LogClient::LogClient() : mask(kDefaultMask), processName(ReadProcessName()) {}

std::ostream& LogMsg::Log(unsigned level, const std::string& processName) {
    opened = true;
    recordLevel = level;
    recordProcess = processName;
    text.str(std::string());
    return text;
}

SysLogMsg::~SysLogMsg() {
    if (!opened) return;
    const std::string message = text.str();
    // Without openlog(3) the C library logs under the program's own name,
    // which is the process name records carry.
    syslog(LOG_USER | SyslogPriority(recordLevel), "%s", message.c_str());
    char prefix[96];
    // Always fits: the name is cut at 40 characters.
    (void)std::snprintf(prefix, sizeof prefix, "%.40s[%ld] <0x%02x> ", recordProcess.c_str(),
                        static_cast<long>(getpid()), recordLevel);
    AppendToLogFile(prefix + message + "\n");
}
