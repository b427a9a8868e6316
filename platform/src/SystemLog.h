// The system log's socket: records go to the logger as one datagram each,
// in the form the C library's syslog(3) writes (`<PRI>TIMESTAMP TAG: TEXT`),
// on an AF_UNIX datagram socket kept open across records. Nothing here ever
// waits: a record the logger cannot take at once is dropped and counted, and
// the next record that gets through says how many were dropped before it.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "MonotonicClock.h"

class SystemLogSocket {
public:
    using Clock = MonotonicClock;
    // How long a failed connection waits before the next attempt: with no
    // logger present a record costs no system call in between.
    static constexpr std::chrono::seconds kReconnectInterval{1};

    explicit SystemLogSocket(std::string path);
    ~SystemLogSocket();
    SystemLogSocket(const SystemLogSocket&) = delete;
    SystemLogSocket& operator=(const SystemLogSocket&) = delete;

    // Sends one record at syslog priority `priority` (facility | severity)
    // under `tag` (e.g. "DiagnosticsCli[812]"). `now` paces reconnection.
    // True when the logger took it; otherwise it is counted as dropped.
    bool Send(int priority, const std::string& tag, const std::string& text, Clock::time_point now);

    // Whether a record sent now could reach the logger: connected, or
    // connecting at `now` succeeds (at most one attempt a second). A record
    // that is not sent because of a false answer is counted as dropped here.
    bool Reachable(Clock::time_point now);

    const std::string& Path() const { return path; }
    // Records dropped since the last one that got through.
    unsigned long Dropped() const { return dropped; }

private:
    bool Connect(Clock::time_point now);
    void Disconnect();
    // One send without waiting; errno tells why it failed.
    bool SendNow(const std::string& datagram) const;

    std::string path;
    int fd = -1;
    bool attempted = false;  // a connection was tried at lastAttempt
    Clock::time_point lastAttempt;
    unsigned long dropped = 0;
};

// The timestamp of a record made at `when` (seconds since the epoch):
// "Mmm dd hh:mm:ss" in local time (C locale), as syslog(3) writes it.
std::string SystemLogTimestamp(std::time_t when);

// The datagram for one record: "<PRI>Mmm dd hh:mm:ss TAG: TEXT", the
// timestamp in local time (C locale), as the C library writes to /dev/log.
std::string SystemLogDatagram(int priority, const std::string& tag, const std::string& text);
