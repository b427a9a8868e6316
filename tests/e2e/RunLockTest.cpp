// DiagnosticsCli's run lock against the simulated device: one run that
// changes the device at a time, runs that only read it side by side. A run
// that cannot have the device ends at once with status 3, naming the
// holder, and sends the device nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MonitorRun.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

constexpr int kBusy = 3;
const std::vector<std::string> kMonitor{"-f"};

std::string LockPath(const SimulatedDevice& device) { return device.RuntimeDir() + "/DiagnosticsCli.lock"; }

std::string BusyLine(pid_t holder) {
    return "DiagnosticsCli: the device is busy: process " + std::to_string(holder) + " is testing it\n";
}

// The process that holds the run lock, as the kernel tells it; 0 when none.
pid_t LockHolder(const SimulatedDevice& device) {
    const int fd = open(LockPath(device).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool asked = fcntl(fd, F_GETLK, &probe) == 0;
    close(fd);
    return asked && probe.l_type != F_UNLCK ? probe.l_pid : 0;
}

// The operations the record shows from the run with process id `pid`, on
// its endpoint or its monitor's.
std::vector<std::string> OpsOf(const std::vector<RecordLine>& records, pid_t pid) {
    const std::string endpoint = "DiagnosticsCli_" + std::to_string(pid);
    std::vector<std::string> ops;
    for (const RecordLine& r : records) {
        if (r.endpoint == endpoint || r.endpoint == endpoint + "_monitor") ops.push_back(r.op);
    }
    return ops;
}

struct Overlap {
    const char* name;
    std::vector<std::string> script;  // keeps the first run at work long enough
    std::vector<std::string> first;
    std::string firstAtWork;  // its request the record shows once it holds the device
    std::vector<std::string> second;
    int secondStatus;
    std::vector<std::string> secondOps;  // what the second run asked of the device
};

void PrintTo(const Overlap& c, std::ostream* os) { *os << c.name; }

// Starts the first run and waits until it is at work on the device.
std::unique_ptr<ChildProcess> StartHolding(const SimulatedDevice& device, const Overlap& c) {
    if (c.first == kMonitor) return StartMonitor(device, "-f");
    auto cli = device.StartCli(c.first);
    if (cli) {
        EXPECT_TRUE(WaitForOps(device, c.firstAtWork, 1)) << cli->Stderr();
    }
    return cli;
}

class RunLock : public ::testing::TestWithParam<Overlap> {};

TEST_P(RunLock, ASecondRunThatCannotShareTheDeviceEndsAtOnceNamingTheHolderAndTheFirstStillPasses) {
    const Overlap& c = GetParam();
    SimulatedDevice device;
    ASSERT_TRUE(device.Start(c.script));
    auto first = StartHolding(device, c);
    ASSERT_TRUE(first);
    const pid_t firstPid = first->Pid();
    auto second = device.StartCli(c.second);
    ASSERT_TRUE(second);
    const pid_t secondPid = second->Pid();
    ASSERT_TRUE(second->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ(firstPid, LockHolder(device)) << "the second run must end while the first holds the device";
    EXPECT_EQ(c.secondStatus, second->ExitStatus());
    EXPECT_EQ(c.secondStatus == kBusy ? BusyLine(firstPid) : "", second->Stderr());
    ASSERT_TRUE(c.first == kMonitor ? Interrupt(*first) : first->Wait(Scaled(milliseconds(30000))));
    EXPECT_EQ(0, first->ExitStatus()) << first->Stderr();
    EXPECT_EQ(c.secondOps, OpsOf(device.Records(), secondPid));
}

const std::vector<std::string> kNothing{};
const std::vector<std::string> kSlowVoltages{"delay GetVoltages 2000"};

INSTANTIATE_TEST_SUITE_P(
    Pairs, RunLock,
    ::testing::Values(
        Overlap{"FrontThenFront", {}, kMonitor, "", {"-f"}, kBusy, kNothing},
        Overlap{"FrontThenLed", {}, kMonitor, "", {"-l"}, kBusy, kNothing},
        Overlap{"DarkThenDark", {}, {"-d"}, "EnterDarkMode", {"-d"}, kBusy, kNothing},
        Overlap{"PowerThenLed", kSlowVoltages, {"-p"}, "GetVoltages", {"-l"}, kBusy, kNothing},
        Overlap{"AccelWhilePower", kSlowVoltages, {"-p"}, "GetVoltages", {"-a"}, 0, {"DoDiagnostics"}},
        Overlap{"LedThenLevel", {}, {"-l"}, "SetCameraMode", {"-s", "5"}, kBusy, kNothing},
        // The level is shared with -p; the test that follows it is not.
        Overlap{
            "PowerThenLevelAndLed", kSlowVoltages, {"-p"}, "GetVoltages", {"-s", "5", "-l"}, kBusy, {"SetLogLevel"}},
        // A run's own level change does not keep its test from the device.
        Overlap{"LevelAndDarkThenLevel", {}, {"-s", "5", "-d"}, "EnterDarkMode", {"-s", "6"}, kBusy, kNothing},
        Overlap{"FrontThenHelp", {}, kMonitor, "", {"-h"}, 0, kNothing}),
    [](const ::testing::TestParamInfo<Overlap>& info) { return std::string(info.param.name); });

TEST(RunLockLeftBehind, TheLockOfARunKilledWhileTestingDoesNotBlockTheNext) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    auto killed = StartMonitor(device, "-f");
    ASSERT_TRUE(killed);
    ASSERT_TRUE(killed->Signal(SIGKILL));
    ASSERT_TRUE(killed->Wait(Scaled(milliseconds(10000))));
    struct stat left {};
    ASSERT_EQ(0, stat(LockPath(device).c_str(), &left)) << "the killed run leaves its lock file behind";
    auto next = StartMonitor(device, "-f", 1);
    ASSERT_TRUE(next);
    ASSERT_TRUE(Interrupt(*next));
    EXPECT_EQ(0, next->ExitStatus()) << next->Stderr();
    EXPECT_EQ(1u, CountOps(device.Records(), "DisableDiagMode"));
}

struct UnusableLock {
    const char* name;
    // Puts something other than a plain file at `lockPath`.
    int (*make)(const std::string& lockPath, const std::string& elsewhere);
};

void PrintTo(const UnusableLock& c, std::ostream* os) { *os << c.name; }

class RunLockUnusable : public ::testing::TestWithParam<UnusableLock> {};

TEST_P(RunLockUnusable, ARunWhoseLockFileIsNotAPlainFileSaysSoAndLeavesTheDeviceAlone) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    const std::string elsewhere = device.RuntimeDir() + "/elsewhere";
    ASSERT_EQ(0, GetParam().make(LockPath(device), elsewhere)) << errno;
    const RunResult run = device.RunCli({"-d"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(1u, Occurrences(run.err, "\n")) << run.err;
    EXPECT_EQ(0u, run.err.rfind("DiagnosticsCli: ", 0)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(LockPath(device))) << run.err;
    EXPECT_TRUE(device.Records().empty());
    struct stat target {};
    EXPECT_NE(0, stat(elsewhere.c_str(), &target)) << "the link was followed";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RunLockUnusable,
    ::testing::Values(
        UnusableLock{"Directory",
                     [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0700); }},
        UnusableLock{"Fifo", [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0600); }},
        UnusableLock{"Symlink", [](const std::string& path,
                                   const std::string& elsewhere) { return symlink(elsewhere.c_str(), path.c_str()); }}),
    [](const ::testing::TestParamInfo<UnusableLock>& info) { return std::string(info.param.name); });

}  // namespace
