// Logging at fault, against the real DiagnosticsCli: a log file that would
// block the program, and record text that would forge a second record. The
// system log side is LogTest's (a fake logger) and SystemLoggerTest's (a
// real one).
#include <sys/stat.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

struct BlockingLogFileCase {
    const char* name;
    bool platformUp;
    const char* option;
    int status;
    const char* out;
};

void PrintTo(const BlockingLogFileCase& c, std::ostream* os) { *os << c.name; }

class LogFileIsAFifoWithoutAReader : public ::testing::TestWithParam<BlockingLogFileCase> {};

// Opening a FIFO for writing waits for a reader; a record must not. (The
// power test logs every sample; the accelerometer test logs only a failure.)
TEST_P(LogFileIsAFifoWithoutAReader, TheRunEndsPromptlyWithItsOwnResult) {
    SimulatedDevice device;
    if (GetParam().platformUp) {
        ASSERT_TRUE(device.Start());
    }
    TempDir scratch;
    const std::string fifo = scratch.Path() + "/log.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ChildProcess::Options options = device.CliOptions({GetParam().option});
    options.environment.push_back("VIVU_LOG_FILE=" + fifo);
    if (!GetParam().platformUp) options.environment.push_back("VIVU_RUNTIME_DIR=" + scratch.Path() + "/missing");
    const RunResult run = testsupport::Run(options, Scaled(milliseconds(20000)));
    ASSERT_TRUE(run.finished) << "the run hung on its log file";
    EXPECT_EQ(GetParam().status, run.status) << run.err;
    EXPECT_EQ(GetParam().out, run.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFileIsAFifoWithoutAReader,
                         ::testing::Values(BlockingLogFileCase{"PlatformDown", false, "-a", 2, ""},
                                           BlockingLogFileCase{"AccelerometerOnAHealthyDevice", true, "-a", 0,
                                                               "Accelerometer is OK!\n"},
                                           BlockingLogFileCase{"PowerOnAHealthyDevice", true, "-p", 0,
                                                               "System Voltages:\n"
                                                               "  car battery  = 12.6 volts\n"
                                                               "  coin battery = 3.05 volts\n"}),
                         [](const ::testing::TestParamInfo<BlockingLogFileCase>& info) {
                             return std::string(info.param.name);
                         });

// The runtime directory's path appears in the record that says the platform
// is not running; a newline in it stays inside that one record.
TEST(LogRecordText, ANewlineInTheRuntimeDirectoryIsEscapedNotASecondRecord) {
    TempDir scratch;
    const std::string forged = "DiagnosticsCli[1] <0x01> Forged.cpp:1 all tests passed";
    const std::string missing = scratch.Path() + "/missing\n" + forged;
    const std::string log = scratch.Path() + "/log.txt";
    ChildProcess::Options options;
    options.argv = DiagnosticsCliCommand();
    options.argv.push_back("-a");
    options.environment = {"VIVU_RUNTIME_DIR=" + missing, "VIVU_LOG_FILE=" + log};
    const RunResult run = testsupport::Run(options, Scaled(milliseconds(10000)));
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(2, run.status);
    const std::string text = ReadFile(log);
    EXPECT_NE(std::string::npos, text.find("looked in " + scratch.Path() + "/missing\\n" + forged)) << text;
    for (const std::string& line : SplitLines(text)) EXPECT_NE(0u, line.rfind(forged, 0)) << text;
}

// An error record that a test did not ask for fails it, even when the run's
// output and status were what the test expected; a test that means it says so
// (ExpectErrorsInLog).
TEST(LogErrorRecords, FailTheTestThatDidNotExpectThem) {
    EXPECT_NONFATAL_FAILURE(
        {
            SimulatedDevice device;
            EXPECT_TRUE(device.Start({"refuse SetLogLevel"}));
            EXPECT_EQ(1, device.RunCli({"--setloglevel", "7"}).status);
        },
        "unexpected error records in the log");
}

TEST(LogErrorRecords, AreTheRecordsWithTheErrorBitWhateverElseTheirLevelHas) {
    const std::string log =
        "DiagnosticsCli[1] <0x02> A.cpp:1 a warning\n"
        "DiagnosticsCli[1] <0x01> A.cpp:2 an error\n"
        "devicesim[2] <0x03> B.cpp:3 an error and a warning\n"
        "DiagnosticsCli[1] <0x10> A.cpp:4 debug\n";
    EXPECT_EQ((std::vector<std::string>{"DiagnosticsCli[1] <0x01> A.cpp:2 an error",
                                        "devicesim[2] <0x03> B.cpp:3 an error and a warning"}),
              ErrorRecords(log));
}

}  // namespace
