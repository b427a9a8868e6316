// Helpers for end-to-end runs of DiagnosticsCli's key-press monitors (-f,
// -c) and for reading the simulator's record by operation.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "SimulatedDevice.h"

namespace testsupport {

inline const std::string& EnablingLine() {
    static const std::string line = "EnableFrontPanelDiasnostics: enabling front panel diagnostic mode\n";
    return line;
}

inline const std::string& DisablingLine() {
    static const std::string line = "DisableFrontPanelDiagnostics: disabling front panel diagnostic mode\n";
    return line;
}

inline const std::string& ReceiveErrorLine() {
    static const std::string line = "Error during monitor thread receive\n";
    return line;
}

inline const std::string& PreInitFailureLine() {
    static const std::string line = "Error initializing the IPC connection, watch logs for status\n";
    return line;
}

// What a run whose endpoint could not be set up prints: the line above, then
// the cause and what to do about it.
inline std::string PreInitFailureLines(const std::string& causeAndRemedy) {
    return PreInitFailureLine() + "DiagnosticsCli: " + causeAndRemedy + "\n";
}

// What to do about a runtime directory the program cannot use.
inline const std::string& UnusableDirectoryRemedy() {
    static const std::string remedy =
        "; it must be a directory this user can reach, owned by this user or root, that no one else may write";
    return remedy;
}

// How often `part` occurs in `text`.
inline std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

inline bool IsMonitorEndpoint(const RecordLine& record) {
    const std::string suffix = "_monitor";
    return record.endpoint.size() > suffix.size() &&
           record.endpoint.compare(record.endpoint.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Records of `op`; only those answered with `reply` when it is not empty.
inline std::size_t CountOps(const std::vector<RecordLine>& records, const std::string& op,
                            const std::string& reply = "") {
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const RecordLine& r) {
        return r.op == op && (reply.empty() || r.reply == reply);
    }));
}

// Waits until the record holds at least `count` requests `op` (answered
// with `reply`, when given).
inline bool WaitForOps(const SimulatedDevice& device, const std::string& op, std::size_t count,
                       const std::string& reply = "") {
    return device.WaitForRecords(
        [&](const std::vector<RecordLine>& records) { return CountOps(records, op, reply) >= count; },
        Scaled(milliseconds(10000)));
}

inline bool WaitForMonitorSubscriptions(const SimulatedDevice& device, std::size_t count) {
    return device.WaitForRecords(
        [count](const std::vector<RecordLine>& records) {
            return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const RecordLine& r) {
                       return IsMonitorEndpoint(r) && r.op == "Subscribe";
                   })) >= count;
        },
        Scaled(milliseconds(10000)));
}

// Starts DiagnosticsCli `option` (-f or -c) and waits until its monitor
// endpoint has asked for its subscription (after `earlier` monitor
// subscriptions of earlier runs in the record).
inline std::unique_ptr<ChildProcess> StartMonitor(const SimulatedDevice& device, const std::string& option,
                                                  std::size_t earlier = 0) {
    auto cli = device.StartCli({option});
    if (!cli) return cli;
    EXPECT_TRUE(cli->WaitForStdout(EnablingLine(), Scaled(milliseconds(10000)))) << cli->Stderr();
    EXPECT_TRUE(WaitForMonitorSubscriptions(device, earlier + 1)) << cli->Stderr();
    return cli;
}

// Ctrl-C, then waits (bounded) for the program to end.
inline bool Interrupt(ChildProcess& cli) {
    EXPECT_TRUE(cli.Signal(SIGINT));
    const bool ended = cli.Wait(Scaled(milliseconds(10000)));
    EXPECT_TRUE(ended) << "still running after Ctrl-C";
    return ended;
}

}  // namespace testsupport
