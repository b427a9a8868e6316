// DiagnosticsCli -p against the simulated device: the voltage report and
// the ways sampling fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

// The script lines are handed to the simulator before the run starts, and the report is only the
// text expected after the "System Voltages:" header.
struct ReportCase {
    const char* name;
    std::vector<std::string> script;
    std::string report;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class PowerReport : public ::testing::TestWithParam<ReportCase> {};

// Each case checks the whole of standard output, not a part of it, so a change in the padding or
// an extra line fails the case.
TEST_P(PowerReport, PrintsTheAveragedVoltagesRightAlignedAndExitsZero) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start(GetParam().script));
    const RunResult run = device.RunCli({"-p"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("System Voltages:\n" + GetParam().report, run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0, run.status);
}

// Car readings print in tenths and coin readings in hundredths. For example, 120 and 300 become 12
// and 3, and 8192 becomes 819.2 and 81.92. Values are right-aligned to four columns ("  12", "
// 0"), and a wider value such as 819.2 simply runs past them.
INSTANTIATE_TEST_SUITE_P(
    Power, PowerReport,
    ::testing::Values(ReportCase{"DefaultDevice",
                                 {},
                                 "  car battery  = 12.6 volts\n"
                                 "  coin battery = 3.05 volts\n"},
                      ReportCase{"WholeVolts",
                                 {"voltage 120 300", "publish request every 10"},
                                 "  car battery  =   12 volts\n"
                                 "  coin battery =    3 volts\n"},
                      // Hundreds of samples whose sum no 16-bit counter holds.
                      ReportCase{"LargeReadingsOftenSampled",
                                 {"voltage 8192 8192", "publish request every 10"},
                                 "  car battery  = 819.2 volts\n"
                                 "  coin battery = 81.92 volts\n"},
                      ReportCase{"NoVoltage",
                                 {"voltage 0 0", "publish request every 10"},
                                 "  car battery  =    0 volts\n"
                                 "  coin battery =    0 volts\n"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// The refused Subscribe is followed by exactly one GetVoltages in the record. The run ends with
// status 1, an empty standard output and the one line on standard error.
TEST(PowerFailure, ARefusedSubscriptionFailsAfterOneVoltageRequest) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start({"refuse Subscribe"}));
    const RunResult run = device.RunCli({"--power"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("Subscribe to Power HAL events failed\n", run.err);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ((std::vector<std::string>{"Subscribe", "GetVoltages"}), Ops(device.Records()));
}

// When no sample ever arrives, the log still carries a summary whose count and sums are all zero.
// It is the log that shows this, not the output.
TEST(PowerFailure, NoSampleInAnyCycleFailsWithoutAReport) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start({"publish never"}));
    const RunResult run = device.RunCli({"-p"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("No voltage samples received\n", run.err);
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, device.Log().find("status(0): car(0), coin(0), numValues(0)")) << device.Log();
}

// 65535 is what a supply reports when it has no reading: no report can
// hold it, so the test fails instead of printing a wrapped (negative) value.
TEST(PowerFailure, AnAverageTheReportCannotHoldFailsNamingTheReading) {
    // Every sample is 65535, so the average is 65535 too. The error names the car battery, whose
    // check comes first in the message.
    SimulatedDevice device;
    ASSERT_TRUE(device.Start({"voltage 65535 65535", "publish request every 500"}));
    const RunResult run = device.RunCli({"-p"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("Voltage reading out of range: car battery average 65535\n", run.err);
    EXPECT_EQ(1, run.status);
    const std::string log = device.Log();
    const std::size_t summary = log.find("After monitoring Power voltages: status(1): car(");
    ASSERT_NE(std::string::npos, summary) << log;
    // The summary line runs up to the next newline. If none follows, the length npos - summary
    // still takes the rest of the log.
    const std::string line = log.substr(summary, log.find('\n', summary) - summary);
    // A '-' anywhere in the summary would mean a sum was printed as a wrapped, negative value.
    EXPECT_EQ(std::string::npos, line.find('-')) << "the true sums, not wrapped ones: " << line;
}

}  // namespace
