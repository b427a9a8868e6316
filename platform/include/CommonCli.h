// Kept as given: the interface the tool is written against, as the device's
// platform provides it.
//
// Command-line framework: parses the options with getopt_long and drives
// the command object's hooks.
//
// Go() calls PreInit(), then checks the whole command line before any
// option takes effect: CheckOption() for each option; an unknown option or
// a missing argument (after getopt's own one-line diagnostic on standard
// error) or an operand, a word that is not an option (after a line that
// names it), reaches ProcessOption() as '?'. When a check failed the status
// is kExitUsage and nothing else happens. Then it calls ProcessOption() for
// each option in command-line order, then PostInit() and RunIt().
// Policy:
//   - CheckOption() returns 1 (the option is usable) or 0 and below (it is
//     not, and CheckOption has said why).
//   - PreInit() other than 1: options are still handled (so help still
//     works when the platform is down), but RunIt() is skipped and the
//     status is kExitUsage.
//   - ProcessOption() returns 1 (option noted), 2 (the option did its own
//     work, e.g. a log-level change), above 2 (that work failed: the run
//     goes on, but its status is kExitFailure), or 0 and below (the command
//     line is unusable: kExitUsage at once, as for '?').
//   - An option that calls StopAfterThisOption() (help) ends the run after
//     it: RunIt() is skipped and the status is kExitSuccess, or
//     kExitFailure when an earlier option's work failed.
//   - An option or PostInit() that calls EndRunWith(status) (the device is
//     busy) ends the run after it with that status; RunIt() is skipped.
// Go() returns the process's exit status (see ExitStatus).
#pragma once

#include <getopt.h>

#include <string>

class VivuIpc;

enum ExitStatus : int {
    kExitSuccess = 0,  // the work succeeded (or there was none, or help was shown)
    kExitFailure = 1,  // a test or a request failed
    kExitUsage = 2,    // usage error, or the platform could not be reached
    // Another run holds the device: nothing was sent to it. Apart from a
    // failure, so that a factory script can wait and try again.
    kExitBusy = 3,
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
    virtual int CheckOption(int /*option*/, const char* /*argument*/) { return 1; }
    virtual int ProcessOption(int option, const char* argument) = 0;
    virtual int RunIt() = 0;
    virtual int PreInit() { return 1; }
    virtual int PostInit() { return 1; }

    int Go(char** argv, int argc, const std::string& shortOptions, const option* longOptions);

protected:
    // Called from ProcessOption: the option completed the program's work.
    void StopAfterThisOption() { stopRequested = true; }
    // Called from ProcessOption or PostInit: the run ends after this hook
    // with `status`, whatever the hook returns.
    void EndRunWith(ExitStatus status) { endStatus = status; }

private:
    // The command line's shape and every option's own check; 1 when usable.
    int CheckCommandLine(char** argv, int argc, const std::string& shortOptions, const option* longOptions);
    int RefuseOperand(const char* program, const char* operand);

    bool stopRequested = false;
    int endStatus = -1;  // set by EndRunWith
};
