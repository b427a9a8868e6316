// CommonCli::Go drives a command's hooks; HandleLogLevel and SetLogLevel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "CommonCli.h"
#include "LogClient.h"
#include "Protocol.h"
#include "SimulatedDevice.h"
#include "VivuIpc.h"

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

// A command that records each hook call and answers as it is told.
class RecordingCommand : public CommonCli {
public:
    // Each hook appends its name to `calls`, so a test can compare the exact order in which Go
    // drove them.
    void Usage() override { calls.push_back("Usage"); }
    int PreInit() override {
        calls.push_back("PreInit");
        return preInit;
    }
    int CheckOption(int option, const char* argument) override {
        checks.push_back(Describe("Check", option, argument));
        // Before any option takes effect, `calls` holds only "PreInit". A larger size means a
        // check ran after ProcessOption or a later hook.
        checkedAfterAnOptionTookEffect = checkedAfterAnOptionTookEffect || calls.size() > 1;
        const auto found = checkResults.find(option);
        // Options without a set result are accepted with 1.
        return found == checkResults.end() ? 1 : found->second;
    }
    int ProcessOption(int option, const char* argument) override {
        calls.push_back(Describe("Option", option, argument));
        // Both calls happen inside ProcessOption, so the tests show their effect begins after the
        // current option.
        if (stoppingOptions.count(option) != 0) StopAfterThisOption();
        if (option == endingOption) EndRunWith(kExitBusy);
        const auto found = optionResults.find(option);
        return found == optionResults.end() ? 1 : found->second;
    }
    int PostInit() override {
        calls.push_back("PostInit");
        if (postInitEnds) EndRunWith(kExitBusy);
        return postInit;
    }
    int RunIt() override {
        calls.push_back("RunIt");
        return runIt;
    }

    int preInit = 1;
    int postInit = 1;
    int runIt = 1;
    // getopt reports a bad option as '?', and this maps it to 0, so Go treats it as an unusable
    // command line.
    std::map<int, int> optionResults{{'?', 0}};
    std::set<int> stoppingOptions;  // options that end the run, as help does
    int endingOption = 0;           // ends the run with kExitBusy, as a busy device does
    bool postInitEnds = false;
    std::map<int, int> checkResults;
    std::vector<std::string> calls;
    std::vector<std::string> checks;
    bool checkedAfterAnOptionTookEffect = false;

private:
    // Produces e.g. "Option b=x", or "Check a" when the option takes no argument and so argument
    // is null.
    static std::string Describe(const char* hook, int option, const char* argument) {
        std::string call = std::string(hook) + " " + std::string(1, static_cast<char>(option));
        if (argument != nullptr) call += std::string("=") + argument;
        return call;
    }
};

// getopt_long requires the all-zero entry to end the table. beta needs an argument, and its short
// form is 'b'.
const option kLongOptions[] = {
    {"alpha", no_argument, nullptr, 'a'},
    {"beta", required_argument, nullptr, 'b'},
    {"gamma", no_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};
// "b:" makes -b take an argument, either attached (-bY) or as the next word.
const char kShortOptions[] = "ab:c";

// Runs Go over `args` (argv[0] is "tool").
int Go(RecordingCommand& command, std::vector<std::string> args) {
    // argv points into `args` itself, which lives until Go returns. It ends with a null pointer,
    // as getopt expects, and argc leaves that pointer out.
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return command.Go(argv.data(), static_cast<int>(args.size()), kShortOptions, kLongOptions);
}

}  // namespace

TEST(CommonCliGo, CallsPreInitEachOptionInCommandLineOrderThenPostInitAndRunIt) {
    RecordingCommand command;
    // Covers a separate argument (--beta x), an attached one (-bY, --beta=z) and clusters: "-ca"
    // expands to c then a, in order.
    const int status = Go(command, {"-a", "--beta", "x", "-c", "-bY", "--beta=z", "--gamma", "-ca"});
    EXPECT_EQ(kExitSuccess, status);
    EXPECT_THAT(command.calls, ElementsAre("PreInit", "Option a", "Option b=x", "Option c", "Option b=Y",
                                           "Option b=z", "Option c", "Option c", "Option a", "PostInit", "RunIt"));
}

TEST(CommonCliGo, WithoutOptionsGoesStraightToPostInitAndRunIt) {
    RecordingCommand command;
    EXPECT_EQ(kExitSuccess, Go(command, {}));
    EXPECT_THAT(command.calls, ElementsAre("PreInit", "PostInit", "RunIt"));
}

struct BadOption {
    const char* name;
    std::vector<std::string> args;
    const char* diagnosticMentions;
    friend void PrintTo(const BadOption& c, std::ostream* out) { *out << c.name; }
};

class CommonCliGoBadOption : public testing::TestWithParam<BadOption> {};

TEST_P(CommonCliGoBadOption, ReachesProcessOptionAsQuestionMarkAfterOneLineOfDiagnosticBeforeAnyOption) {
    RecordingCommand command;
    testing::internal::CaptureStderr();
    // No hook but PreInit and the '?' option must run: even the valid -a before the bad word never
    // reaches ProcessOption.
    const int status = Go(command, GetParam().args);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kExitUsage, status);
    EXPECT_THAT(command.calls, ElementsAre("PreInit", "Option ?"));
    // The diagnostic starts with argv[0] and a colon, is exactly one line, and quotes the
    // offending text.
    EXPECT_EQ(0u, err.rfind("tool: ", 0)) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_NE(std::string::npos, err.find(GetParam().diagnosticMentions)) << err;
}

// Operands are refused wherever they stand, including a lone "-" and anything after "--".
INSTANTIATE_TEST_SUITE_P(Cases, CommonCliGoBadOption,
                         testing::Values(BadOption{"UnknownShort", {"-a", "-z", "-c"}, "z"},
                                         BadOption{"UnknownLong", {"-a", "--zeta", "-c"}, "zeta"},
                                         BadOption{"ShortMissingArgument", {"-a", "-b"}, "b"},
                                         BadOption{"LongMissingArgument", {"-a", "--beta"}, "beta"},
                                         BadOption{"Operand", {"-a", "word", "-c"}, "'word'"},
                                         BadOption{"OperandFirst", {"word", "-a"}, "'word'"},
                                         BadOption{"LoneDash", {"-a", "-"}, "'-'"},
                                         BadOption{"OptionAfterDoubleDash", {"-a", "--", "-c"}, "'-c'"}),
                         [](const testing::TestParamInfo<BadOption>& info) { return info.param.name; });

TEST(CommonCliGo, ChecksEveryOptionBeforeAnyTakesEffect) {
    RecordingCommand command;
    // A trailing "--" just ends the options. Every check runs before the first ProcessOption.
    EXPECT_EQ(kExitSuccess, Go(command, {"-a", "--beta", "x", "-c", "--"}));
    EXPECT_THAT(command.checks, ElementsAre("Check a", "Check b=x", "Check c"));
    EXPECT_THAT(command.calls, ElementsAre("PreInit", "Option a", "Option b=x", "Option c", "PostInit", "RunIt"));
    EXPECT_FALSE(command.checkedAfterAnOptionTookEffect);
}

TEST(CommonCliGo, AFailedCheckIsAUsageErrorBeforeAnyOptionTakesEffect) {
    RecordingCommand command;
    command.checkResults['c'] = 0;
    // Checking stops at the failing -c, so -bX is never checked, and no option or later hook runs.
    EXPECT_EQ(kExitUsage, Go(command, {"-a", "-c", "-bX"}));
    EXPECT_THAT(command.checks, ElementsAre("Check a", "Check c"));
    EXPECT_THAT(command.calls, ElementsAre("PreInit"));
}

TEST(CommonCliGo, PreInitFailureStillHandlesEveryOptionButSkipsTheRest) {
    RecordingCommand command;
    command.preInit = 0;
    // A failed PreInit still lets each option run, for help's sake, but then exits with a usage
    // error and skips PostInit and RunIt.
    EXPECT_EQ(kExitUsage, Go(command, {"-a", "-bX", "-c"}));
    EXPECT_THAT(command.calls, ElementsAre("PreInit", "Option a", "Option b=X", "Option c"));
}

TEST(CommonCliGo, AnOptionThatStopsTheRunSucceedsEvenWhenPreInitFailed) {
    // Help must work when the platform is down.
    RecordingCommand command;
    command.preInit = 0;
    command.stoppingOptions = {'a'};
    command.optionResults['a'] = 2;
    // -a returns 2 and stops the run, which counts as success even after a failed PreInit; -c is
    // never processed.
    EXPECT_EQ(kExitSuccess, Go(command, {"-a", "-c"}));
    EXPECT_THAT(command.calls, ElementsAre("PreInit", "Option a"));
}

TEST(CommonCliGo, AnOptionThatStopsTheRunAfterAFailedOptionExitsWithFailure) {
    RecordingCommand command;
    command.stoppingOptions = {'a'};
    command.optionResults['b'] = 3;
    // -b's result 3 marks earlier failed work, so stopping at -a afterwards exits with failure,
    // not success.
    EXPECT_EQ(kExitFailure, Go(command, {"-bX", "-a", "-c"}));
    EXPECT_THAT(command.calls, ElementsAre("PreInit", "Option b=X", "Option a"));
}

struct OptionOutcome {
    int result;
    int runIt;
    int status;
    std::vector<std::string> calls;
    friend void PrintTo(const OptionOutcome& c, std::ostream* out) {
        *out << "result " << c.result << ", RunIt " << c.runIt;
    }
};

class CommonCliGoOptionResult : public testing::TestWithParam<OptionOutcome> {};

// Results 2 and up let the run go on: 2 means done, and 3 or more means failed work that still
// runs RunIt but exits with failure. Results 0 and below stop right after the option with a usage
// error.
TEST_P(CommonCliGoOptionResult, DecidesWhetherTheRunGoesOnAndTheExitStatus) {
    RecordingCommand command;
    command.optionResults['a'] = GetParam().result;
    command.runIt = GetParam().runIt;
    EXPECT_EQ(GetParam().status, Go(command, {"-c", "-a", "-c"}));
    EXPECT_THAT(command.calls, ElementsAreArray(GetParam().calls));
}

const std::vector<std::string> kWholeRun{"PreInit", "Option c", "Option a", "Option c", "PostInit", "RunIt"};
const std::vector<std::string> kStoppedAtA{"PreInit", "Option c", "Option a"};

INSTANTIATE_TEST_SUITE_P(Cases, CommonCliGoOptionResult,
                         testing::Values(  // the option did its own work: the run goes on
                             OptionOutcome{2, 1, kExitSuccess, kWholeRun},
                             OptionOutcome{2, 0, kExitFailure, kWholeRun},
                             // ... and that work failed: the run goes on, but cannot pass
                             OptionOutcome{3, 1, kExitFailure, kWholeRun},
                             OptionOutcome{7, 1, kExitFailure, kWholeRun},
                             // the command line is unusable
                             OptionOutcome{0, 1, kExitUsage, kStoppedAtA},
                             OptionOutcome{-1, 1, kExitUsage, kStoppedAtA}));

struct RunOutcome {
    int postInit;
    int runIt;
    int status;
    std::vector<std::string> calls;
    friend void PrintTo(const RunOutcome& c, std::ostream* out) {
        *out << "PostInit " << c.postInit << ", RunIt " << c.runIt;
    }
};

class CommonCliGoRun : public testing::TestWithParam<RunOutcome> {};

// PostInit returning 0 skips RunIt and exits with failure; otherwise RunIt's result decides.
TEST_P(CommonCliGoRun, MapsTheLastHooksResultToTheExitStatus) {
    RecordingCommand command;
    command.postInit = GetParam().postInit;
    command.runIt = GetParam().runIt;
    EXPECT_EQ(GetParam().status, Go(command, {"-a"}));
    EXPECT_THAT(command.calls, ElementsAreArray(GetParam().calls));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommonCliGoRun,
    testing::Values(RunOutcome{1, 1, kExitSuccess, {"PreInit", "Option a", "PostInit", "RunIt"}},
                    RunOutcome{1, 0, kExitFailure, {"PreInit", "Option a", "PostInit", "RunIt"}},
                    RunOutcome{0, 1, kExitFailure, {"PreInit", "Option a", "PostInit"}}));

struct EndedRun {
    const char* name;
    int endingOption;
    std::vector<std::string> calls;
    friend void PrintTo(const EndedRun& c, std::ostream* out) { *out << c.name; }
};

class CommonCliGoEndRunWith : public testing::TestWithParam<EndedRun> {};

TEST_P(CommonCliGoEndRunWith, EndsAfterTheOptionWithItsStatusWhateverTheOptionsReturned) {
    RecordingCommand command;
    command.endingOption = GetParam().endingOption;
    // Neither earlier failed work nor a usage error overrides the status that EndRunWith sets.
    command.optionResults['b'] = 3;  // failed work before it: still not a failure
    command.optionResults['a'] = 0;  // an unusable command line: still not a usage error
    EXPECT_EQ(kExitBusy, Go(command, {"-bX", "-c", "-a"}));
    EXPECT_THAT(command.calls, ElementsAreArray(GetParam().calls));
}

// Ending at -c means -a is never processed. Ending at -a wins over the 0 that -a itself returns.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommonCliGoEndRunWith,
    testing::Values(EndedRun{"AnOption", 'c', {"PreInit", "Option b=X", "Option c"}},
                    EndedRun{"AnOptionThatReturnsAUsageError", 'a', {"PreInit", "Option b=X", "Option c", "Option a"}}),
    [](const testing::TestParamInfo<EndedRun>& info) { return info.param.name; });

TEST(CommonCliGo, PostInitEndsTheRunWithItsStatusBeforeRunIt) {
    RecordingCommand command;
    command.postInitEnds = true;
    command.optionResults['b'] = 3;
    // EndRunWith from PostInit skips RunIt and returns kExitBusy despite -b's 3.
    EXPECT_EQ(kExitBusy, Go(command, {"-bX", "-c"}));
    EXPECT_THAT(command.calls, ElementsAre("PreInit", "Option b=X", "Option c", "PostInit"));
}

TEST(CommonCliGo, EveryCallInOneProcessParsesItsCommandLineFromTheStart) {
    {
        // Stops in the middle of a cluster of short options and on an error.
        RecordingCommand first;
        first.stoppingOptions = {'a'};
        first.optionResults['a'] = 2;
        // Stopping at 'a' in "-cac" leaves getopt in the middle of a cluster. The next Go must
        // still start with the first word.
        EXPECT_EQ(kExitSuccess, Go(first, {"-cac", "-bX"}));
        EXPECT_THAT(first.calls, ElementsAre("PreInit", "Option c", "Option a"));
    }
    {
        RecordingCommand second;
        testing::internal::CaptureStderr();
        // Stops on the unknown 'z' inside "-zb", again leaving parsing state mid-cluster.
        EXPECT_EQ(kExitUsage, Go(second, {"-c", "-zb", "Q"}));
        testing::internal::GetCapturedStderr();
        EXPECT_THAT(second.calls, ElementsAre("PreInit", "Option ?"));
    }
    // Each round must see the whole command line again, so no parsing state survives from earlier
    // calls.
    for (int round = 0; round < 3; ++round) {
        RecordingCommand again;
        EXPECT_EQ(kExitSuccess, Go(again, {"-bQ", "--gamma", "-a"}));
        EXPECT_THAT(again.calls, ElementsAre("PreInit", "Option b=Q", "Option c", "Option a", "PostInit", "RunIt"))
            << "round " << round;
    }
}

// ---- log level --------------------------------------------------------------

struct LevelText {
    // `text` is the argument given to HandleLogLevel. accepted says whether it must be taken, and
    // mask is the level expected then.
    const char* text;
    bool accepted;
    unsigned mask;
    friend void PrintTo(const LevelText& c, std::ostream* out) { *out << "'" << c.text << "'"; }
};

class CommonCliHandleLogLevel : public testing::TestWithParam<LevelText> {
protected:
    // The log level is process-wide, so each case restores it.
    void SetUp() override { saved = LogClient::Instance().Level(); }
    void TearDown() override { LogClient::Instance().Level(saved); }
    unsigned saved = 0;
};

TEST_P(CommonCliHandleLogLevel, SetsTheMaskFromANumberOrKeepsItAndWarns) {
    testsupport::TempDir scratch;
    const std::string logPath = scratch.Path() + "/log.txt";
    // Warnings go to this file, so an accepted level must leave it empty.
    testsupport::SetEnv("VIVU_LOG_FILE", logPath);
    LogClient::Instance().Level(protocol::log_level::kDefaultMask);
    RecordingCommand command;
    VivuIpc endpoint("LevelTest");
    command.HandleLogLevel(endpoint, GetParam().text);
    testsupport::UnsetEnv("VIVU_LOG_FILE");
    const std::string log = testsupport::ReadFile(logPath);
    if (GetParam().accepted) {
        EXPECT_EQ(GetParam().mask, LogClient::Instance().Level());
        EXPECT_EQ("", log);
    } else {
        // A rejected text leaves the mask as it was just set, which the test expects to read 0x03.
        EXPECT_EQ(0x03u, LogClient::Instance().Level());
        EXPECT_NE(std::string::npos, log.find("ignoring log level '" + std::string(GetParam().text) + "'")) << log;
    }
}

// Hex with 0x and decimal are both taken, and 4294967295 is the largest 32-bit value. Empty text,
// trailing letters, 4294967296 (which overflows) and negative numbers are all rejected.
INSTANTIATE_TEST_SUITE_P(Cases, CommonCliHandleLogLevel,
                         testing::Values(LevelText{"0x1f", true, 0x1f}, LevelText{"12", true, 12},
                                         LevelText{"0", true, 0}, LevelText{"4294967295", true, 0xFFFFFFFFu},
                                         LevelText{"", false, 0}, LevelText{"abc", false, 0},
                                         LevelText{"12abc", false, 0}, LevelText{"4294967296", false, 0},
                                         LevelText{"-1", false, 0}, LevelText{"-0x10", false, 0}));

// `change` is applied to the simulated device before the request. expected is what SetLogLevel
// returns: 0 when the system manager accepted the level, 1 otherwise.
struct RemoteLevel {
    const char* name;
    sim::Operation change;  // before the request
    int expected;
    friend void PrintTo(const RemoteLevel& c, std::ostream* out) { *out << c.name; }
};

class CommonCliSetLogLevel : public testing::TestWithParam<RemoteLevel> {};

TEST_P(CommonCliSetLogLevel, AsksTheSystemManagerAndReportsWhetherItAccepted) {
    testsupport::InProcessDevice device;
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(device.Sim().Apply(GetParam().change));
    VivuIpc endpoint("LevelClient");
    ASSERT_EQ(0, endpoint.Init());
    // The short timeout makes the "Unanswered" case fail quickly instead of waiting for the
    // default.
    endpoint.SetRequestTimeout(300);
    RecordingCommand command;
    EXPECT_EQ(GetParam().expected, command.SetLogLevel(endpoint, "SystemManager", 0x1F));
}

// A refusal, no answer at all and a stopped system manager each make SetLogLevel return 1.
INSTANTIATE_TEST_SUITE_P(Cases, CommonCliSetLogLevel,
                         testing::Values(RemoteLevel{"Accepted", [](sim::Device&) {}, 0},
                                         RemoteLevel{"Refused", [](sim::Device& d) { d.Refuse(wire::Op::SetLogLevel, sim::Rule::Refused(13)); }, 1},
                                         RemoteLevel{"Unanswered", [](sim::Device& d) { d.Silence(wire::Op::SetLogLevel); }, 1},
                                         RemoteLevel{"ServiceGone", [](sim::Device& d) { d.Stop(e_ProcessSystemManager); }, 1}),
                         [](const testing::TestParamInfo<RemoteLevel>& info) { return info.param.name; });

TEST(CommonCliSetLogLevel, SendsTheLevelAsTheRequestsArgument) {
    testsupport::InProcessDevice device;
    ASSERT_TRUE(device.Start());
    VivuIpc endpoint("LevelClient");
    ASSERT_EQ(0, endpoint.Init());
    RecordingCommand command;
    ASSERT_EQ(0, command.SetLogLevel(endpoint, "SystemManager", 0x1F));
    const auto records = device.Records();
    ASSERT_EQ(1u, records.size());
    // The part of the record after its first space reads sender, target, operation, the argument
    // 0x1F as 31, and the reply status 0.
    EXPECT_EQ("LevelClient SystemManager SetLogLevel 31 -> 0", records[0].Line().substr(records[0].Line().find(' ') + 1));
}
