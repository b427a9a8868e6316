// Kept as given: the interface the tool is written against, as the device's
// platform provides it, but for the stream a record's text is put together
// in: our own LogText (TextInsertion.h) instead of an std::ostringstream, so
// that a program that logs carries no iostream machinery. VIVU_LOG's
// insertion chains read the same; a value prints as a stream would print it.
//
// Logging client: a process-wide level mask and records that go to the
// system log (and, when VIVU_LOG_FILE is set, to that file; "-" means
// standard error). Writing a record never waits for a reader: a record that
// cannot be taken at once is dropped (see SystemLog.h). Control characters
// in a record's text are escaped, so no text can make a second record.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "TextInsertion.h"

class SystemLogSocket;

class LogClient {
public:
    static LogClient& Instance();

    unsigned Level() const { return mask.load(std::memory_order_relaxed); }
    void Level(unsigned newMask) { mask.store(newMask, std::memory_order_relaxed); }
    // The name this process logs under: the program's base name.
    const std::string& ProcessName() const { return processName; }

    // Whether a record at `level` goes anywhere now: one of its bits is in
    // the mask, and VIVU_LOG_FILE is set or the system logger can be
    // reached (looked up at most once a second). A record with nowhere to go
    // is counted as dropped by the system log and never put together: with
    // no logger, a test that logs every step pays nothing for it.
    bool Wanted(unsigned level);

    // Sends one finished record to the system log and the VIVU_LOG_FILE
    // mirror. Safe from any thread; never waits for a reader.
    void Write(unsigned level, const std::string& recordProcess, const std::string& text);

    // The system log's socket path, /dev/log unless a unit test points it at
    // a logger of its own (the program never changes it). The next record
    // connects to it at once. Returns the path it replaces.
    std::string SystemLogPath(const std::string& path);

    LogClient(const LogClient&) = delete;
    LogClient& operator=(const LogClient&) = delete;

private:
    LogClient();
    ~LogClient();
    static void RefreshPidAfterFork();

    std::atomic<unsigned> mask;
    std::string processName;
    // Asked once (and again in a forked child): getpid is a system call.
    std::atomic<pid_t> pid;
    std::mutex writing;  // one record at a time through both destinations
    std::unique_ptr<SystemLogSocket> systemLog;
};

// The text of one record, put together with <<.
class LogText : public text::Insertions<LogText> {
public:
    void Append(const char* data, std::size_t size) { text.append(data, size); }
    const std::string& Text() const { return text; }
    void Clear() { text.clear(); }

private:
    std::string text;
};

// One log record. Log() opens it; whatever is written into the returned
// text until the record is destroyed is the record's text.
class LogMsg {
public:
    LogMsg() = default;
    virtual ~LogMsg() = default;
    LogMsg(const LogMsg&) = delete;
    LogMsg& operator=(const LogMsg&) = delete;

    LogText& Log(unsigned level, const std::string& processName);

protected:
    bool opened = false;
    unsigned recordLevel = 0;
    std::string recordProcess;
    LogText text;
};

// A record for the system log; its destructor sends it.
class SysLogMsg : public LogMsg {
public:
    SysLogMsg() = default;
    ~SysLogMsg() override;
};

// Base name of a source path, for the "File.cpp:LINE" prefix of records.
constexpr const char* LogBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

// Writes one record at `level` when the mask has that bit; the arguments
// after the level are inserted into the record's stream, e.g.
//   VIVU_LOG(protocol::log_level::kNotice, "set brightness level on " << level);
// Nothing is built for a masked record, nor for one with nowhere to go.
// NOLINTBEGIN(bugprone-macro-parentheses): `message` is an insertion chain, not one expression
#define VIVU_LOG(level, message)                                               \
    do {                                                                       \
        if (LogClient::Instance().Wanted(level)) {                             \
            SysLogMsg vivuLogRecord;                                           \
            vivuLogRecord.Log((level), LogClient::Instance().ProcessName())    \
                << LogBaseName(__FILE__) << ":" << __LINE__ << " " << message; \
        }                                                                      \
    } while (0)
// NOLINTEND(bugprone-macro-parentheses)
