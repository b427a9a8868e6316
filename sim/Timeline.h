// devicesim's script timeline: the lines of --script, then those typed on
// standard input, run in order on the host's loop. `sleep MS` holds back the
// lines after it (a timer resumes them), `quit` ends the loop. Standard input
// is read when the loop finds it readable, so nothing waits on it elsewhere;
// a terminal is read only while the simulator is in its foreground.
#pragma once

#include <chrono>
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
    // Lines typed on `fd` follow the script's, until it ends. While `fd` is
    // the controlling terminal and the simulator is not in its foreground
    // (started with `&`, or moved there), it is not read: a read would have
    // the terminal stop the whole simulator. Why is said once; whether it
    // came to the foreground is looked at again every kForegroundCheck.
    void ReadFrom(int fd);

    static constexpr std::chrono::milliseconds kForegroundCheck{250};
    // Runs lines until a sleep, a quit or the end of what is queued.
    void Advance();

private:
    struct Line {
        std::string source;
        int number;
        std::string text;
    };

    void ReadInput();
    // Stops reading until the simulator is in the terminal's foreground.
    void PauseInput();
    void ResumeInputInForeground();
    void Run(const Line& line);

    ServiceHost& host;
    Device& device;
    std::deque<Line> pending;
    bool sleeping = false;
    bool quitting = false;
    int inputFd = -1;
    int inputLines = 0;
    bool pauseExplained = false;
    std::string partial;  // input after its last newline
};

}  // namespace sim
