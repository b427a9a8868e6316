// Where DiagnosticsCli claims its endpoints, against the real program: a
// file that is not a stale socket of ours at an endpoint's path is left
// alone, and a runtime directory too long for an endpoint's socket address
// is named as the cause. Every kind of file at the path is VivuIpcTest's
// VivuIpcPathTaken table.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MonitorRun.h"
#include "SimulatedDevice.h"

using namespace testsupport;
using testing::HasSubstr;

namespace {

const char kMonitorFailure[] = "Monitor failed to initialize endpoint\n";
const char kLeftAlone[] = ": a regular file is there, not a stale socket of ours; left alone";

// ---- a regular file at the endpoint's path ------------------------------------

struct FileCase {
    const char* name;
    const char* option;
    const char* suffix;  // after DiagnosticsCli_PID: which endpoint's path
    int status;
    std::string err;  // the program's own line on standard error
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileAtTheEndpointsPath : public testing::TestWithParam<FileCase> {};

TEST_P(FileAtTheEndpointsPath, IsLeftAsItWasAndTheRunFailsWithWhatIsThereInTheLog) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start());
    // The shell writes the file under its own process id and then becomes
    // the program, which keeps that id and so names its endpoints after it.
    ChildProcess::Options options = device.CliOptions({GetParam().option});
    const std::string script =
        "printf keep > \"$1/DiagnosticsCli_$$$2\" && echo $$ >&2 || exit 99\nshift 2; exec \"$@\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", device.RuntimeDir(), GetParam().suffix};
    argv.insert(argv.end(), options.argv.begin(), options.argv.end());
    options.argv = argv;
    const RunResult run = testsupport::Run(options, Scaled(milliseconds(30000)));
    ASSERT_TRUE(run.finished);

    const std::string pid = run.err.substr(0, run.err.find('\n'));
    const std::string path = device.RuntimeDir() + "/DiagnosticsCli_" + pid + GetParam().suffix;
    EXPECT_EQ(GetParam().status, run.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(GetParam().err));
    EXPECT_EQ("keep", ReadFile(path)) << "the file was changed or removed";
    struct stat info {};
    EXPECT_EQ(0, lstat(path.c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_THAT(device.Log(), HasSubstr("cannot listen at " + path + kLeftAlone));
}

INSTANTIATE_TEST_SUITE_P(
    Fault, FileAtTheEndpointsPath,
    testing::Values(FileCase{"TheProgramsEndpoint", "-a", "", 2, PreInitFailureLine()},
                    FileCase{"ThePowerMonitorsEndpoint", "-p", "_monitor", 1, kMonitorFailure}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// ---- a runtime directory too long for the endpoint's socket ---------------------
//
// A socket path holds at most 107 bytes. The services' names (13 bytes at
// most) fit in directories of up to 93 bytes, the program's endpoint
// (DiagnosticsCli_PID, up to 22 bytes) in directories of up to 84 and its
// monitor endpoint (DiagnosticsCli_PID_monitor) in up to 76 to 82,
// depending on the process id: between those lengths the simulator runs
// but the program cannot claim its endpoints. The directory is reached
// through a link with a long name.

struct LongDirCase {
    const char* name;
    std::size_t length;  // of the runtime directory's path
    const char* option;
    int status;
    std::string err;
    const char* endpoint;  // the end of the name too long
};

void PrintTo(const LongDirCase& c, std::ostream* os) { *os << c.name; }

class LongRuntimeDirectory : public testing::TestWithParam<LongDirCase> {};

TEST_P(LongRuntimeDirectory, NamesThePathTooLongAndTheLimitInTheLog) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start());
    const std::string scratch = device.RuntimeDir().substr(0, device.RuntimeDir().rfind('/'));
    const std::size_t length = GetParam().length;
    if (scratch.size() + 2 > length) GTEST_SKIP() << "the temporary directory's path is already too long";
    const std::string longDir = scratch + "/" + std::string(length - scratch.size() - 1, 'L');
    ASSERT_EQ(length, longDir.size());
    ASSERT_EQ(0, symlink(device.RuntimeDir().c_str(), longDir.c_str()));
    ChildProcess::Options options = device.CliOptions({GetParam().option});
    options.environment.push_back("VIVU_RUNTIME_DIR=" + longDir);
    const RunResult run = testsupport::Run(options, Scaled(milliseconds(30000)));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(GetParam().status, run.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(GetParam().err));
    const std::string log = device.Log();
    EXPECT_THAT(log, HasSubstr(": socket path " + longDir + "/DiagnosticsCli_"));
    EXPECT_THAT(log, HasSubstr(std::string(GetParam().endpoint) + " is too long: "));
    EXPECT_THAT(log, HasSubstr(" bytes, a socket address holds at most 107"));
}

INSTANTIATE_TEST_SUITE_P(
    Fault, LongRuntimeDirectory,
    testing::Values(LongDirCase{"MonitorEndpointDoesNotFit", 84, "-p", 1, kMonitorFailure, "_monitor"},
                    LongDirCase{"ProgramsEndpointDoesNotFit", 93, "-a", 2, PreInitFailureLine(), ""}),
    [](const testing::TestParamInfo<LongDirCase>& info) { return std::string(info.param.name); });

}  // namespace
