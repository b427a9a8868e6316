// DiagnosticsCli -a against the simulated device.
#include <gtest/gtest.h>

#include "SimulatedDevice.h"

using namespace testsupport;

// The default simulated device passes; besides the printed verdict, exactly one DoDiagnostics call
// must reach the device, taken from its records by Ops.
TEST(Accelerometer, PassingDiagnosticsPrintOkAndExitZero) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start());
    const RunResult run = device.RunCli({"-a"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("Accelerometer is OK!\n", run.out);
    EXPECT_EQ("", run.err);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(std::vector<std::string>{"DoDiagnostics"}, Ops(device.Records()));
}

// Starting the device with "accel fail" makes diagnostics fail; the long spelling --accel selects
// the same test as -a, and failure goes to stdout with status 1.
TEST(Accelerometer, FailingDiagnosticsPrintFailedAndExitOne) {
    SimulatedDevice device;
    ASSERT_TRUE(device.Start({"accel fail"}));
    const RunResult run = device.RunCli({"--accel"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("Accelerometer failed!\n", run.out);
    EXPECT_EQ(1, run.status);
}
