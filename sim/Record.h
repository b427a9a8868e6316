// The request record: one line per served request,
//   MS ENDPOINT SERVICE OPERATION ARGS... -> REPLY
// written by the simulator and read back by tests and tools.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct Record {
    long long ms = 0;  // CLOCK_MONOTONIC, milliseconds
    std::string endpoint;
    std::string service;
    std::string op;
    std::vector<unsigned long> args;
    std::string reply;  // "0", "1", "0 126 305", "none" when never answered

    std::string Line() const;
};

// Reads one record line; false when the line is not one.
bool ParseRecordLine(const std::string& line, Record& record);
// Every record line of a text, in order; other lines are skipped.
std::vector<Record> ParseRecords(const std::string& text);

}  // namespace sim
