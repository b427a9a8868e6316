// devicesim's script timeline: the lines of --script, then those typed on
// standard input, run in order on the host's loop. `sleep MS` holds back the
// lines after it (a timer resumes them), `quit` ends the loop. Standard input
// is read when the loop finds it readable, so nothing waits on it elsewhere.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "Device.h"
#include "ServiceHost.h"

namespace sim {

class Timeline {
public:
    Timeline(ServiceHost& host, Device& device);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // Queues the lines of a script; false when it cannot be read.
    bool AddScript(const std::string& path, std::string& error);
    // Lines typed on `fd` follow the script's, until it ends.
    void ReadFrom(int fd);
    // Runs lines until a sleep, a quit or the end of what is queued.
    void Advance();

private:
    struct Line {
        std::string source;
        int number;
        std::string text;
    };

    void ReadInput();
    void Run(const Line& line);

    ServiceHost& host;
    Device& device;
    std::deque<Line> pending;
    bool sleeping = false;
    bool quitting = false;
    int inputFd = -1;
    int inputLines = 0;
    std::string partial;  // input after its last newline
};

}  // namespace sim
