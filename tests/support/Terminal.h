// A program on a pseudo-terminal of its own, as a person's shell runs it:
// the program leads a new session whose controlling terminal is the
// terminal's slave side, so the terminal's job control (the interrupt
// character, reads from the background) reaches it and what it starts as
// it reaches a command typed at a prompt. The test types on the master side
// and reads what the terminal shows. Every wait has a deadline; the
// destructor ends and reaps the program if it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class Terminal {
public:
    // Starts `argv` (PATH is searched) with NAME=VALUE `environment` added
    // to ours. The terminal does not echo what is typed and passes output
    // through as written (no "\r" before each "\n"), so the output holds the
    // programs' lines only. Null, with a test failure recorded, when it
    // cannot.
    static std::unique_ptr<Terminal> Spawn(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& environment = {});
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    pid_t Pid() const { return pid; }
    // Keys typed at the terminal.
    bool Type(const std::string& keys);
    // Types the terminal's interrupt character (Ctrl-C).
    bool Interrupt();
    // Reads what the terminal shows until `text` is part of it or the
    // timeout runs out.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    // Waits for the program to end and reaps it. False on timeout, after
    // which its process group is killed and it is reaped.
    bool Wait(std::chrono::milliseconds timeout);
    // Exit status, or 128+N when signal N killed it; -1 before Wait.
    int ExitStatus() const { return exitStatus; }
    const std::string& Output() const { return output; }

private:
    Terminal() = default;
    // Reads what is there; waits at most `timeout` for something.
    void Pump(std::chrono::milliseconds timeout);
    bool Reaped(int options);

    pid_t pid = -1;
    int master = -1;
    int exitStatus = -1;
    std::string output;
};

}  // namespace testsupport
