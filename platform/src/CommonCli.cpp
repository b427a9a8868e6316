#include "CommonCli.h"

#include <cerrno>
#include <cstdlib>

#include "Console.h"
#include "LogClient.h"
#include "Protocol.h"
#include "ServerNames.h"
#include "VivuIpc.h"

void CommonCli::HandleLogLevel(VivuIpc& /*endpoint*/, const std::string& levelText) {
    char* end = nullptr;
    errno = 0;
    const unsigned long level = std::strtoul(levelText.c_str(), &end, 0);
    // strtoul negates a "-N" instead of failing; with a 32-bit long "-1"
    // would pass the range check as 0xFFFFFFFF.
    const bool negative = levelText.find('-') != std::string::npos;
    if (errno != 0 || negative || end == levelText.c_str() || *end != '\0' || level > 0xFFFFFFFFul) {
        VIVU_LOG(protocol::log_level::kWarning, "ignoring log level '" << levelText << "'");
        return;
    }
    LogClient::Instance().Level(static_cast<unsigned>(level));
}

int CommonCli::SetLogLevel(VivuIpc& endpoint, const std::string& processName, unsigned level) {
    const RequestResult result = endpoint.Request(processName, wire::Op::SetLogLevel, {level});
    if (result.Accepted()) return 0;
    VIVU_LOG(protocol::log_level::kError, "log level request to " << processName << " failed: " << result.Code());
    return 1;
}

// A leading '-' makes getopt hand over each operand in place, as option
// code 1 with the word as its argument, instead of moving it to the end.
int CommonCli::CheckCommandLine(char** argv, int argc, const std::string& shortOptions, const option* longOptions) {
    constexpr int kOperand = 1;
    const std::string inOrder = "-" + shortOptions;
    // getopt keeps its position in globals; start afresh on every pass.
    optind = 0;
    opterr = 1;
    for (;;) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): getopt's global state; no other thread parses options
        const int option = getopt_long(argc, argv, inOrder.c_str(), longOptions, nullptr);
        if (option == -1) break;
        if (option == kOperand) return RefuseOperand(argv[0], optarg);
        if (option == '?') {
            ProcessOption('?', nullptr);
            return 0;
        }
        if (CheckOption(option, optarg) <= 0) return 0;
    }
    // After "--" every word left is an operand.
    if (optind < argc) return RefuseOperand(argv[0], argv[optind]);
    return 1;
}

// Said like getopt's own diagnostics, which name the program as it was run.
int CommonCli::RefuseOperand(const char* program, const char* operand) {
    console::Err() << program << ": unexpected argument '" << operand << "'" << console::endl;
    ProcessOption('?', nullptr);
    return 0;
}

int CommonCli::Go(char** argv, int argc, const std::string& shortOptions, const option* longOptions) {
    const bool platformReady = PreInit() == 1;
    bool optionFailed = false;
    stopRequested = false;
    if (CheckCommandLine(argv, argc, shortOptions, longOptions) != 1) return kExitUsage;
    endStatus = -1;
    // getopt keeps its position in globals; start afresh on every call.
    optind = 0;
    for (;;) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): getopt's global state; no other thread parses options
        const int option = getopt_long(argc, argv, shortOptions.c_str(), longOptions, nullptr);
        if (option == -1) break;
        const int result = ProcessOption(option, optarg);
        if (endStatus >= 0) return endStatus;
        if (option == '?' || result <= 0) return kExitUsage;
        if (result > 2) optionFailed = true;
        if (stopRequested) return optionFailed ? kExitFailure : kExitSuccess;
    }
    if (!platformReady) return kExitUsage;
    const bool initialised = PostInit() == 1;
    if (endStatus >= 0) return endStatus;
    if (!initialised) return kExitFailure;
    const bool passed = RunIt() == 1;
    return passed && !optionFailed ? kExitSuccess : kExitFailure;
}
