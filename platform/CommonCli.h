// Command-line framework: parses the options with getopt_long and drives
// the command object's hooks.
//
// Go() calls PreInit(), then ProcessOption() for each option in command-line
// order ('?' for an unknown option or a missing argument, after getopt's own
// one-line diagnostic on standard error), then PostInit() and RunIt().
// Policy:
//   - PreInit() other than 1: options are still handled (so help still
//     works when the platform is down), but RunIt() is skipped.
//   - ProcessOption() other than 1 ends option handling and skips RunIt():
//     2 means the option completed the program's work, above 2 means that
//     work failed, 0 or below means the command line was unusable.
// Go() returns the process's exit status (see ExitStatus).
#pragma once

#include <getopt.h>

#include <string>

class VivuIpc;

enum ExitStatus : int {
    kExitSuccess = 0,  // the work succeeded (or there was none, or help was shown)
    kExitFailure = 1,  // a test or a request failed
    kExitUsage = 2,    // usage error, or the platform could not be reached
};

class CommonCli {
public:
    CommonCli() = default;
    virtual ~CommonCli() = default;
    CommonCli(const CommonCli&) = delete;
    CommonCli& operator=(const CommonCli&) = delete;

    virtual void Usage() = 0;
    // Applies a log-level request given as text to this process's mask.
    virtual void HandleLogLevel(VivuIpc& endpoint, const std::string& levelText);
    // Asks the platform process `processName` to use log mask `level`;
    // 0 when it accepted, 1 when it refused or could not be reached.
    virtual int SetLogLevel(VivuIpc& endpoint, const std::string& processName, unsigned level);
    virtual int ProcessOption(int option, const char* argument) = 0;
    virtual int RunIt() = 0;
    virtual int PreInit() { return 1; }
    virtual int PostInit() { return 1; }

    int Go(char** argv, int argc, const std::string& shortOptions, const option* longOptions);
};
