// The program's surroundings at fault, against the real DiagnosticsCli: run
// by another user, an unsafe runtime directory, too few file descriptors and
// too little address space. A missing runtime directory is CommandLineTest's
// PlatformNotRunning; an endpoint name in use and a stale socket are
// VivuIpcTest's Init cases; a service of another user is refused in
// VivuIpcTest (ServiceRefusesAConnectionFromAnotherUser,
// EndpointRefusesAServiceRunByAnotherUser).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "MonitorRun.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

constexpr long kNobody = 65534;
const char kTooManyFiles[] = "Too many open files";
const char kLockFailure[] = "DiagnosticsCli: cannot lock the device: ";

// ---- another user ----------------------------------------------------------

struct OtherUserCase {
    const char* name;
    mode_t scratchMode;  // of the directory that holds the runtime directory
    std::string logged;  // after the runtime directory's path
    // The program's line on the cause, around the runtime directory's path.
    std::string causeBefore;
    std::string causeAfter;
};

void PrintTo(const OtherUserCase& c, std::ostream* os) { *os << c.name; }

class ProgramOfAnotherUser : public ::testing::TestWithParam<OtherUserCase> {};

TEST_P(ProgramOfAnotherUser, CannotSetUpItsEndpointAndExitsTwoWithTheCauseInTheLog) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    const std::string dir = device.RuntimeDir();
    const std::string scratch = dir.substr(0, dir.rfind('/'));
    ASSERT_EQ(0, chmod(scratch.c_str(), GetParam().scratchMode));
    ChildProcess::Options options = device.CliOptions({"-a"});
    options.environment.emplace_back("VIVU_LOG_FILE=-");  // it could not write our log file
    options.runAsUser = kNobody;
    const RunResult run = testsupport::Run(options, Scaled(milliseconds(10000)));
    EXPECT_EQ(0, chmod(scratch.c_str(), 0700));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_NE(std::string::npos, run.err.find(dir + GetParam().logged)) << run.err;
    const std::string lines = PreInitFailureLines(GetParam().causeBefore + dir + GetParam().causeAfter);
    const std::size_t end = run.err.size() - std::min(run.err.size(), lines.size());
    EXPECT_EQ(lines, run.err.substr(end)) << run.err;
    EXPECT_TRUE(device.Records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fault, ProgramOfAnotherUser,
    ::testing::Values(
        OtherUserCase{"RuntimeDirectoryOutOfReach", 0700, " (Permission denied)", "platform not running, looked in ",
                      " (Permission denied)" + UnusableDirectoryRemedy()},
        // Reachable and root's (accepted), but only root may create sockets in it.
        OtherUserCase{"RuntimeDirectoryNotWritable", 0711, "/DiagnosticsCli_",
                      "cannot set up this program's endpoint in ", ": Permission denied"}),
    [](const ::testing::TestParamInfo<OtherUserCase>& info) { return std::string(info.param.name); });

// ---- an unsafe runtime directory ---------------------------------------------

struct UnsafeDirectoryCase {
    const char* name;
    std::function<int(const std::string&)> spoil;
    std::string logged;  // after the runtime directory's path
    bool needsRoot;
};

void PrintTo(const UnsafeDirectoryCase& c, std::ostream* os) { *os << c.name; }

class UnsafeRuntimeDirectory : public ::testing::TestWithParam<UnsafeDirectoryCase> {};

TEST_P(UnsafeRuntimeDirectory, IsRefusedBeforeAnythingIsSentAndTheDeviceStillServesOnceRepaired) {
    const UnsafeDirectoryCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start());
    const std::string dir = device.RuntimeDir();
    ASSERT_EQ(0, c.spoil(dir));
    const RunResult refused = device.RunCli({"-a"});
    const bool repaired = chown(dir.c_str(), geteuid(), static_cast<gid_t>(-1)) == 0 && chmod(dir.c_str(), 0700) == 0;
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(PreInitFailureLines("runtime directory " + dir + c.logged + UnusableDirectoryRemedy()), refused.err);
    EXPECT_EQ("", refused.out);
    EXPECT_EQ(2, refused.status);
    EXPECT_NE(std::string::npos, device.Log().find("runtime directory " + dir + c.logged)) << device.Log();
    EXPECT_TRUE(device.Records().empty());

    ASSERT_TRUE(repaired);
    const RunResult again = device.RunCli({"-a"});
    EXPECT_EQ("Accelerometer is OK!\n", again.out);
    EXPECT_EQ(0, again.status);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, UnsafeRuntimeDirectory,
    ::testing::Values(
        UnsafeDirectoryCase{"OwnedByAnotherUser",
                            [](const std::string& dir) { return chown(dir.c_str(), kNobody, static_cast<gid_t>(-1)); },
                            " is owned by uid 65534, refusing it", true},
        UnsafeDirectoryCase{"WorldWritable", [](const std::string& dir) { return chmod(dir.c_str(), 0777); },
                            " is group- or world-writable, refusing it", false},
        UnsafeDirectoryCase{"GroupWritable", [](const std::string& dir) { return chmod(dir.c_str(), 0770); },
                            " is group- or world-writable, refusing it", false}),
    [](const ::testing::TestParamInfo<UnsafeDirectoryCase>& info) { return std::string(info.param.name); });

// ---- too few file descriptors ------------------------------------------------
//
// The program runs with RLIMIT_NOFILE from 3 upward until its test passes.
// At the lowest limits it cannot even be loaded (the loader, or a wrapper
// such as qemu or valgrind, needs descriptors of its own); once it has
// started, each limit ends in the program's own failure path, with the cause
// in the log, or in a pass. The loader needs the descriptor the endpoint's
// socket gets later, so Init itself never runs out: the run lock's file or
// the first connection does. A sanitizer runtime cannot run at the limit
// (UBSan's type check probes memory through a pipe and reports false errors
// when none can be made), so runs of this build's sanitized program are
// skipped.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FAULT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FAULT_TEST_SANITIZED 1
#endif
#endif

bool ProgramIsSanitized() {
#ifdef FAULT_TEST_SANITIZED
    const char* override = std::getenv("DIAGNOSTICSCLI_CMD");
    return override == nullptr || *override == '\0';
#else
    return false;
#endif
}

constexpr long kLowestLimit = 3;
constexpr long kHighestLimit = 64;

enum class Outcome { NotStarted, FailedCleanly, Passed };

// What happened at every limit, for the failure messages.
struct Sweep {
    std::vector<std::string> lines;
    bool started = false;
    bool failedCleanly = false;
    bool passed = false;

    // A program that started at a lower limit must start at every higher one.
    void Add(long limit, Outcome outcome, const std::string& what) {
        lines.push_back("RLIMIT_NOFILE " + std::to_string(limit) + ": " + what);
        EXPECT_FALSE(outcome == Outcome::NotStarted && started) << "did not start with more descriptors\n" << Text();
        started = started || outcome != Outcome::NotStarted;
        failedCleanly = failedCleanly || outcome == Outcome::FailedCleanly;
        passed = outcome == Outcome::Passed;
    }
    std::string Text() const {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
};

ChildProcess::Options LimitedRun(const SimulatedDevice& device, const std::string& option, long limit) {
    ChildProcess::Options options = device.CliOptions({option});
    // Opening a log file would need a descriptor too: the log goes to standard error.
    options.environment.emplace_back("VIVU_LOG_FILE=-");
    options.maxOpenFiles = limit;
    return options;
}

// The run lock's file could not be opened: the run ends before its test,
// with usage status 2, having asked nothing.
bool LockRanOut(int status, const std::string& out, const std::string& err, std::size_t newRecords) {
    return status == 2 && out.empty() && err.find(kLockFailure) != std::string::npos &&
           err.find(kTooManyFiles) != std::string::npos && newRecords == 0;
}

// The program never ran: it printed, logged and asked nothing (what there
// is on standard error comes from the loader or a wrapper).
bool NothingOfOurs(int status, const std::string& out, const std::string& err, std::size_t newRecords) {
    return status != 0 && out.empty() && err.find("VivuIpc.cpp:") == std::string::npos &&
           err.find(PreInitFailureLine()) == std::string::npos && err.find(kLockFailure) == std::string::npos &&
           err.find("monitorFrontPanelKeyPressThread") == std::string::npos && newRecords == 0;
}

TEST(DescriptorLimit, TheAccelerometerTestFailsCleanlyBelowTheLimitItNeedsAndPassesFromThere) {
    if (ProgramIsSanitized()) GTEST_SKIP() << "a sanitizer runtime cannot run at the descriptor limit";
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    Sweep sweep;
    for (long limit = kLowestLimit; limit <= kHighestLimit && !sweep.passed; ++limit) {
        const std::size_t before = device.Records().size();
        const RunResult run = testsupport::Run(LimitedRun(device, "-a", limit), Scaled(milliseconds(10000)));
        ASSERT_TRUE(run.finished) << "hung at RLIMIT_NOFILE " << limit;
        const std::size_t newRecords = device.Records().size() - before;
        const std::string what =
            "status " + std::to_string(run.status) + ", out '" + run.out + "', err '" + run.err + "'";
        // The first connection fails (the test fails), or, should a wrapper
        // hold one more descriptor, the endpoint itself (usage status 2).
        const bool connectionFailed =
            run.status == 1 && run.out == "Accelerometer failed!\n" &&
            run.err.find("cannot reach service AccelHal: Too many open files") != std::string::npos;
        const bool initFailed = run.status == 2 && run.out.empty() &&
                                run.err.find(kTooManyFiles) != std::string::npos &&
                                run.err.find(PreInitFailureLine()) != std::string::npos;
        if (NothingOfOurs(run.status, run.out, run.err, newRecords)) {
            sweep.Add(limit, Outcome::NotStarted, what);
        } else if (((connectionFailed || initFailed) && newRecords == 0) ||
                   LockRanOut(run.status, run.out, run.err, newRecords)) {
            sweep.Add(limit, Outcome::FailedCleanly, what);
        } else if (run.status == 0 && run.out == "Accelerometer is OK!\n" && newRecords == 1) {
            sweep.Add(limit, Outcome::Passed, what);
        } else {
            ADD_FAILURE() << "RLIMIT_NOFILE " << limit << ": " << what;
            break;
        }
    }
    EXPECT_TRUE(sweep.failedCleanly) << "no limit reached the program's own failure path\n" << sweep.Text();
    EXPECT_TRUE(sweep.passed) << sweep.Text();
}

// The LED test passes only on what the device confirmed: at a limit that
// leaves no descriptor for the connection it sends nothing, and fails.
TEST(DescriptorLimit, TheLedTestPassesOnlyWhenTheDeviceConfirmedItsChangesAndRestores) {
    if (ProgramIsSanitized()) GTEST_SKIP() << "a sanitizer runtime cannot run at the descriptor limit";
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    Sweep sweep;
    for (long limit = kLowestLimit; limit <= kHighestLimit && !sweep.passed; ++limit) {
        const std::size_t before = device.Records().size();
        const RunResult run = testsupport::Run(LimitedRun(device, "-l", limit), Scaled(milliseconds(20000)));
        ASSERT_TRUE(run.finished) << "hung at RLIMIT_NOFILE " << limit;
        const auto records = device.Records();
        const std::vector<RecordLine> sent(records.begin() + static_cast<std::ptrdiff_t>(before), records.end());
        const bool confirmed = sent.size() == 4 && CountOps(sent, "SetDisplayMode", "0") == 2 &&
                               CountOps(sent, "SetCameraMode", "0") == 2;
        const std::string what = "status " + std::to_string(run.status) + ", " + std::to_string(sent.size()) +
                                 " requests, err '" + run.err + "'";
        if (NothingOfOurs(run.status, run.out, run.err, sent.size())) {
            sweep.Add(limit, Outcome::NotStarted, what);
        } else if ((run.status == 1 || run.status == 2) && sent.empty()) {
            sweep.Add(limit, Outcome::FailedCleanly, what);
        } else if (run.status == 0 && confirmed) {
            sweep.Add(limit, Outcome::Passed, what);
        } else {
            ADD_FAILURE() << "RLIMIT_NOFILE " << limit << ": " << what;
            break;
        }
    }
    EXPECT_TRUE(sweep.failedCleanly) << "no limit reached the program's own failure path\n" << sweep.Text();
    EXPECT_TRUE(sweep.passed) << sweep.Text();
}

// Waits until a monitor run has settled: ended by itself, reported a failed
// subscription, or been subscribed.
bool WaitUntilSettled(ChildProcess& cli, const SimulatedDevice& device, std::size_t recordsBefore) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(milliseconds(10000));
    const auto nothing = [](const std::string&, const std::string&) { return false; };
    while (std::chrono::steady_clock::now() < deadline) {
        if (cli.OutputClosed() || cli.Stderr().find("Subscribe to UserInputHAL") != std::string::npos) return true;
        const auto records = device.Records();
        for (std::size_t i = recordsBefore; i < records.size(); ++i) {
            if (IsMonitorEndpoint(records[i]) && records[i].op == "Subscribe") return true;
        }
        cli.WaitFor(nothing, milliseconds(20));  // reads its output meanwhile
    }
    return false;
}

TEST(DescriptorLimit, TheFrontPanelMonitorLeavesTheDiagnosticModeAtEveryLimit) {
    if (ProgramIsSanitized()) GTEST_SKIP() << "a sanitizer runtime cannot run at the descriptor limit";
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    Sweep sweep;
    for (long limit = kLowestLimit; limit <= kHighestLimit && !sweep.passed; ++limit) {
        const std::size_t before = device.Records().size();
        auto cli = ChildProcess::Spawn(LimitedRun(device, "-f", limit));
        ASSERT_TRUE(cli);
        ASSERT_TRUE(WaitUntilSettled(*cli, device, before)) << "RLIMIT_NOFILE " << limit << ": " << cli->Stderr();
        if (!cli->OutputClosed()) cli->Signal(SIGINT);
        ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000)))) << "RLIMIT_NOFILE " << limit;
        const auto records = device.Records();
        std::vector<std::string> ops = Ops(records);
        ops.erase(ops.begin(), ops.begin() + static_cast<long>(before));
        const int status = cli->ExitStatus();
        const std::string what = "status " + std::to_string(status) + ", out '" + cli->Stdout() + "', err '" +
                                 cli->Stderr() + "'";
        const bool modeLeft = ops.empty() || ops.front() != "EnableDiagMode" || ops.back() == "DisableDiagMode";
        EXPECT_TRUE(modeLeft) << "RLIMIT_NOFILE " << limit << ": the diagnostic mode was left on";
        if (NothingOfOurs(status, cli->Stdout(), cli->Stderr(), ops.size())) {
            sweep.Add(limit, Outcome::NotStarted, what);
        } else if ((status == 1 && cli->Stdout() == EnablingLine() + DisablingLine() &&
                    cli->Stderr().find(kTooManyFiles) != std::string::npos &&
                    cli->Stderr().find("monitorFrontPanelKeyPressThread: ") != std::string::npos) ||
                   LockRanOut(status, cli->Stdout(), cli->Stderr(), ops.size())) {
            sweep.Add(limit, Outcome::FailedCleanly, what);
        } else if (status == 0 && cli->Stdout() == EnablingLine() + DisablingLine() && cli->Stderr().empty() &&
                   ops == std::vector<std::string>{"EnableDiagMode", "Subscribe", "DisableDiagMode"}) {
            sweep.Add(limit, Outcome::Passed, what);
        } else {
            ADD_FAILURE() << "RLIMIT_NOFILE " << limit << ": " << what;
            break;
        }
    }
    EXPECT_TRUE(sweep.failedCleanly) << "no limit reached the program's own failure path\n" << sweep.Text();
    EXPECT_TRUE(sweep.passed) << sweep.Text();
}

// ---- too little address space ---------------------------------------------
//
// Under RLIMIT_AS the C++ library's allocations fail (std::bad_alloc) at
// some point of the run, depending on the limit. Two stretches of limits
// matter: from the least the program can be loaded in up to where its
// accelerometer test passes (start-up, the endpoint, the request), and,
// for -f, around the least in which the monitor thread gets its stack (the
// monitor's endpoint and subscription on that thread, with the diagnostic
// mode on). Each is found by bisection, then run a page at a time. Every run
// must end by the program's own paths: status 0 or 1, never a signal, a
// failure said on stderr, and a diagnostic mode it entered left again.
// The limit binds the process that runs: a sanitizer runtime reserves far
// more address space than any such limit, and under a wrapper (an emulator,
// valgrind) the limit would bind the wrapper, not the program; both are
// skipped. Runs of the release binary through DIAGNOSTICSCLI_CMD (see
// ./runtests) are not.

constexpr long kPage = 4096;
constexpr long kTooLittleToLoad = 1L << 20;
constexpr long kEnoughForEveryTest = 256L << 20;
constexpr long kPagesBelowBoundary = 8;
constexpr long kMostPagesAboveBoundary = 256;
const char kOutOfMemory[] = "DiagnosticsCli: out of memory";
const char kNoMonitorThread[] = "DiagnosticsCli: cannot start the monitor thread";

struct SpaceRun {
    bool finished = false;
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> ops;  // this run's requests, in order

    // The loader could not map the program's libraries: nothing of ours ran.
    bool Loaded() const { return finished && !(status == 127 && out.empty() && ops.empty()); }
    // The diagnostic mode was entered and the monitor thread got its stack.
    bool MonitorStarted() const {
        return std::find(ops.begin(), ops.end(), "EnableDiagMode") != ops.end() &&
               err.find(kNoMonitorThread) == std::string::npos;
    }
    std::string Text(long limit) const {
        std::string text = "RLIMIT_AS " + std::to_string(limit / 1024) + " KiB: status " + std::to_string(status) +
                           ", out '" + out + "', err '" + err + "', requests";
        for (const std::string& op : ops) text += " " + op;
        return text;
    }
};

SpaceRun RunWithAddressSpace(const SimulatedDevice& device, const std::string& option, long limit) {
    const std::size_t before = device.Records().size();
    ChildProcess::Options options = device.CliOptions({option});
    options.maxAddressSpace = limit;
    SpaceRun run;
    auto cli = ChildProcess::Spawn(options);
    if (!cli) return run;
    const bool settled = WaitUntilSettled(*cli, device, before);
    if (!cli->OutputClosed()) cli->Signal(SIGINT);  // a monitor that runs ends as after Ctrl-C
    run.finished = cli->Wait(Scaled(milliseconds(10000))) && settled;
    run.status = cli->ExitStatus();
    run.out = cli->Stdout();
    run.err = cli->Stderr();
    run.ops = Ops(device.Records());
    run.ops.erase(run.ops.begin(), run.ops.begin() + static_cast<long>(std::min(before, run.ops.size())));
    return run;
}

// Whatever failed, the run ended by the program's own paths.
void ExpectEndedCleanly(const SpaceRun& run, long limit) {
    ASSERT_TRUE(run.finished) << "hung or did not settle: " << run.Text(limit);
    if (!run.Loaded()) return;
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.Text(limit);
    if (run.status != 0) {
        EXPECT_FALSE(run.err.empty()) << "a failure with no cause given: " << run.Text(limit);
    }
    // (The monitor's subscription, on a connection of its own, may be served
    // after the main thread's leave request.)
    const auto entered = std::find(run.ops.begin(), run.ops.end(), "EnableDiagMode");
    if (entered != run.ops.end()) {
        EXPECT_NE(run.ops.end(), std::find(entered, run.ops.end(), "DisableDiagMode"))
            << "the diagnostic mode was left on: " << run.Text(limit);
    }
}

// The least limit, to a page, at which `holds` is true of a run (taken to
// hold at every higher limit); `highest` when it does not hold below.
long LeastLimitWhere(const SimulatedDevice& device, const std::string& option, long lowest, long highest,
                     const std::function<bool(const SpaceRun&)>& holds) {
    while (highest - lowest > kPage) {
        const long middle = (lowest + (highest - lowest) / 2) / kPage * kPage;
        const SpaceRun run = RunWithAddressSpace(device, option, middle);
        ExpectEndedCleanly(run, middle);
        if (holds(run)) {
            highest = middle;
        } else {
            lowest = middle;
        }
    }
    return highest;
}

// Runs `option` a page at a time from just below `boundary` until it
// passes; true when some run there failed for want of memory.
bool SweepUpFrom(const SimulatedDevice& device, const std::string& option, long boundary, std::string& seen) {
    bool outOfMemorySeen = false;
    const long first = boundary - kPagesBelowBoundary * kPage;
    for (long limit = first; limit <= boundary + kMostPagesAboveBoundary * kPage; limit += kPage) {
        const SpaceRun run = RunWithAddressSpace(device, option, limit);
        seen += run.Text(limit) + "\n";
        ExpectEndedCleanly(run, limit);
        if (::testing::Test::HasFatalFailure()) break;
        outOfMemorySeen = outOfMemorySeen || run.err.find(kOutOfMemory) != std::string::npos;
        if (run.status == 0) return outOfMemorySeen;
    }
    ADD_FAILURE() << option << " never passed above RLIMIT_AS " << boundary / 1024 << " KiB";
    return outOfMemorySeen;
}

bool ProgramRunsUnwrapped() { return DiagnosticsCliCommand().size() == 1; }

class AddressSpaceLimit : public ::testing::Test {
protected:
    void SetUp() override {
        if (ProgramIsSanitized()) GTEST_SKIP() << "a sanitizer runtime cannot run under an address-space limit";
        if (!ProgramRunsUnwrapped()) GTEST_SKIP() << "the limit would bind the wrapper, not the program";
        ASSERT_TRUE(device.Start());
        const SpaceRun roomy = RunWithAddressSpace(device, "-a", kEnoughForEveryTest);
        ASSERT_EQ(0, roomy.status) << roomy.Text(kEnoughForEveryTest);
        loadBoundary = LeastLimitWhere(device, "-a", kTooLittleToLoad, kEnoughForEveryTest,
                                       [](const SpaceRun& run) { return run.Loaded(); });
    }

    SimulatedDevice device;
    long loadBoundary = 0;
};

TEST_F(AddressSpaceLimit, StartUpAndTheAccelerometerTestFailCleanlyUntilThereIsEnough) {
    std::string seen;
    EXPECT_TRUE(SweepUpFrom(device, "-a", loadBoundary, seen)) << "no run failed for want of memory\n" << seen;
}

TEST_F(AddressSpaceLimit, TheFrontPanelMonitorLeavesTheDiagnosticModeWhereverMemoryRunsOut) {
    std::string seen;
    // Start-up, until the run gets as far as starting its monitor thread.
    for (long limit = loadBoundary - kPagesBelowBoundary * kPage;; limit += kPage) {
        ASSERT_LE(limit, loadBoundary + kMostPagesAboveBoundary * kPage) << "never got to the monitor thread\n"
                                                                         << seen;
        const SpaceRun run = RunWithAddressSpace(device, "-f", limit);
        seen += run.Text(limit) + "\n";
        ExpectEndedCleanly(run, limit);
        if (HasFatalFailure()) return;
        if (run.err.find(kNoMonitorThread) != std::string::npos || run.MonitorStarted()) break;
    }
    const long threadBoundary = LeastLimitWhere(device, "-f", loadBoundary, kEnoughForEveryTest,
                                                [](const SpaceRun& run) { return run.MonitorStarted(); });
    EXPECT_TRUE(SweepUpFrom(device, "-f", threadBoundary, seen)) << "no run failed for want of memory\n" << seen;
}

}  // namespace
