// One tester at a time on a device. A run that changes the device holds the
// run lock alone; runs that only read it, or change a log level, share it.
// A run that cannot have the lock does not wait: it ends before it sends
// anything, so two runs never fight over the device's modes (the first
// one's restore taking the device out of a mode the second still tests in).
//
// The lock is a POSIX record lock on a file in the runtime directory
// (kFileName): the kernel drops it however the process ends, so a killed
// run never leaves the device locked, and it names the process that holds
// it, for the refused run to report.
#pragma once

#include <string>

#include "CommonCli.h"

namespace run_lock {

enum class Mode {
    None,       // the run sends nothing to the device
    Shared,     // reads it, or changes only a log level
    Exclusive,  // changes its modes
};

// The lock file's name in the runtime directory.
inline constexpr const char kFileName[] = "DiagnosticsCli.lock";

class RunLock {
public:
    RunLock() = default;
    // Closing the file gives the lock up.
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // The lock file goes in `runtimeDir`, a directory already verified.
    void Place(const std::string& runtimeDir);
    // Takes `mode` without waiting; a shared lock is raised to exclusive,
    // never lowered. Before Place() there is no device the run can reach,
    // and nothing to take. False when it cannot have the lock: one line on
    // standard error says why, and FailureStatus() tells a busy device
    // (kExitBusy) from a lock file that cannot be used (kExitUsage).
    bool Acquire(Mode mode);
    ExitStatus FailureStatus() const { return failure; }

private:
    bool Open();
    bool Fail(ExitStatus status, const std::string& why);

    std::string path;
    int fd = -1;
    Mode held = Mode::None;
    ExitStatus failure = kExitSuccess;
};

}  // namespace run_lock
