// The simulator's language: one command per line, '#' starts a comment.
// Each command is a row of one table (name, usage, effect, parser); the
// parser turns a line into a typed operation on the device, or into a step
// of the script's timeline (sleep, quit, help). devicesim --help and the README's
// table of commands come from this table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Device.h"

namespace sim {

using Operation = std::function<void(Device&)>;

struct Step {
    enum Kind { Nothing, Apply, Sleep, Quit, Help } kind = Nothing;
    Operation operation;        // Apply
    unsigned long sleepMs = 0;  // Sleep
};

using Words = std::vector<std::string>;

struct Command {
    const char* name;
    const char* usage;
    const char* effect;
    bool (*parse)(const Words& words, Step& step, std::string& error);
};

const std::vector<Command>& Commands();

// Parses one line; a blank line or a comment is a Nothing step. False, with
// `error` set, when the line is not understood.
bool ParseLine(const std::string& line, Step& step, std::string& error);

// The commands with their usage and effect, as --help prints them.
std::string CommandHelp();

}  // namespace sim
