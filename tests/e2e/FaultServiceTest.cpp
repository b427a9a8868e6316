// Faults of the device's services, against the real DiagnosticsCli: a
// service that is gone before a request, goes away while a request waits or
// while -p samples, never answers, or goes away under -f and comes back.
// Each test states what the user sees, the exit status and what the device
// was asked (the simulator's record).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MonitorRun.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {


// ---- the service is gone before the request ------------------------------

struct GoneCase {
    const char* name;
    // The service the simulator stops before the run; its name must then appear in the log's
    // "cannot reach service" line.
    std::string service;
    std::vector<std::string> args;
    // Expected stdout, stderr and exit status of the run, compared exactly.
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class ServiceGoneBeforeTheRequest : public ::testing::TestWithParam<GoneCase> {};

// The service is stopped by the start script, so it is absent from the first request on. The run
// must finish by itself, and no record may exist, since no request could reach the device.
TEST_P(ServiceGoneBeforeTheRequest, EndsTheTestWithoutWaitingAndLogsWhichServiceWasMissing) {
    const GoneCase& c = GetParam();
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start({"stop " + c.service}));
    const RunResult run = device.RunCli(c.args);
    ASSERT_TRUE(run.finished) << "hung with " << c.service << " gone";
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.err, run.err);
    EXPECT_EQ(c.status, run.status);
    EXPECT_TRUE(device.Records().empty()) << "nothing could reach the device";
    EXPECT_NE(std::string::npos,
              device.Log().find("cannot reach service " + c.service + ": No such file or directory"))
        << device.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Fault, ServiceGoneBeforeTheRequest,
    ::testing::Values(GoneCase{"Accelerometer", "AccelHal", {"-a"}, "Accelerometer failed!\n", "", 1},
                      GoneCase{"DarkMode", "UserInputHal", {"-d"}, "", "", 1},
                      GoneCase{"Brightness", "UserInputHal", {"-b"}, "", "", 1},
                      // Nothing was lit, so nothing was restored: a run that sent nothing never passes.
                      GoneCase{"Led", "UserInputHal", {"-l"}, "", "", 1},
                      GoneCase{"Power", "PowerHal", {"-p"}, "", "Subscribe to Power HAL events failed\n", 1},
                      GoneCase{"LogLevel", "SystemManager", {"-s", "7"}, "", "", 1}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

TEST(ServiceGoneBeforeMonitoring, TheFailedSubscriptionIsReportedAndCtrlCEndsTheRunWithStatusOne) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    // UserInputHal is absent from the start, so both the entry and the subscription of -f fail.
    ASSERT_TRUE(device.Start({"stop UserInputHal"}));
    auto cli = device.StartCli({"-f"});
    ASSERT_TRUE(cli);
    // The same text serves as the wait condition and as the tail of the expected stderr.
    const std::string failure = "monitorFrontPanelKeyPressThread: Subscribe to UserInputHAL front panel event failed\n";
    ASSERT_TRUE(cli->WaitForStderr(failure, Scaled(milliseconds(10000)))) << cli->Stderr();
    Interrupt(*cli);
    // The enabling and disabling lines are printed even though the entry failed.
    EXPECT_EQ(EnablingLine() + DisablingLine(), cli->Stdout());
    // The entry never left, so there is nothing to leave.
    EXPECT_EQ("EnableFrontPanelDiasnostics: EnableDiagMode got no reply (No such file or directory)\n" + failure,
              cli->Stderr());
    EXPECT_EQ(1, cli->ExitStatus());
    // No record at all, because neither the entry nor the subscription reached a service.
    EXPECT_TRUE(device.Records().empty());
}

// ---- the service goes away while a request waits for its reply -----------

struct DuringCase {
    const char* name;
    // "delay" holds the reply back for the given milliseconds; "silent" never answers.
    std::string script;  // makes the request wait
    std::string service;
    std::vector<std::string> args;
    // The request that must be recorded before the service is stopped, so the stop lands while it
    // waits.
    std::string op;
    std::string out;
    std::string reply;  // what the record says the device answered
    std::string err;    // dark mode: the leave, which no service can answer now
};

void PrintTo(const DuringCase& c, std::ostream* os) { *os << c.name; }

class ServiceGoneDuringARequest : public ::testing::TestWithParam<DuringCase> {};

// Waits until `op` is recorded, then stops the service. The run must end within 10 s. The log must
// name the lost connection and must not say "got no reply within", so the request failed on the
// loss and not on its own timeout.
TEST_P(ServiceGoneDuringARequest, TheWaitingRequestFailsOnTheLossNotOnItsTimeout) {
    const DuringCase& c = GetParam();
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start({c.script}));
    auto cli = device.StartCli(c.args);
    ASSERT_TRUE(cli);
    ASSERT_TRUE(WaitForOps(device, c.op, 1));
    ASSERT_TRUE(device.Command("stop " + c.service));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ(c.out, cli->Stdout());
    EXPECT_EQ(c.err, cli->Stderr());
    EXPECT_EQ(1, cli->ExitStatus());
    const auto records = device.Records();
    // Exactly one record means no request, not even the dark mode leave, reached the device after
    // the loss.
    ASSERT_EQ(1u, records.size()) << "no request reached the device after the loss";
    EXPECT_EQ(c.reply, records[0].reply);
    const std::string log = device.Log();
    EXPECT_NE(std::string::npos, log.find("lost connection to " + c.service + ": closed by the service")) << log;
    EXPECT_EQ(std::string::npos, log.find("got no reply within")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Fault, ServiceGoneDuringARequest,
    ::testing::Values(
        // The entry may have been applied: the leave is tried and its failure told.
        DuringCase{"DelayedDarkModeEntry", "delay EnterDarkMode 2000", "UserInputHal", {"-d"}, "EnterDarkMode", "",
                   "0", "DarkmodeTest: EnterDarkMode got no reply (No such file or directory)\n"},
        DuringCase{"SilentDarkModeEntry", "silent EnterDarkMode", "UserInputHal", {"-d"}, "EnterDarkMode", "", "none",
                   "DarkmodeTest: EnterDarkMode got no reply (No such file or directory)\n"},
        DuringCase{"SilentAccelerometer", "silent DoDiagnostics", "AccelHal", {"-a"}, "DoDiagnostics",
                   "Accelerometer failed!\n", "none", ""}),
    [](const ::testing::TestParamInfo<DuringCase>& info) { return std::string(info.param.name); });

// ---- the service is alive but never answers -------------------------------

struct SilentCase {
    // Each case silences every request named `op`, for the whole run.
    const char* name;
    std::string op;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // Counts records of `op` whose reply is "none". It is 2 for dark mode, because its leave is an
    // EnterDarkMode as well and goes unanswered too.
    std::size_t unanswered;  // of `op`: dark mode's leave is tried as well
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentService : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentService, TheRequestFailsAtItsThreeSecondBoundAndTheTestExitsOne) {
    const SilentCase& c = GetParam();
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start({"silent " + c.op}));
    // The 20 s bound leaves room for the 3 s request bound, and for dark mode's two unanswered
    // requests.
    const RunResult run = device.RunCli(c.args, milliseconds(20000));
    ASSERT_TRUE(run.finished) << "hung on a service that never answers";
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.err, run.err);
    EXPECT_EQ(1, run.status);
    // Elapsed time must reach the 3000 ms bound that the log names, so the request was not given
    // up early.
    EXPECT_GE(run.elapsed.count(), 3000) << "gave up before the request bound";
    EXPECT_EQ(c.unanswered, CountOps(device.Records(), c.op, "none"));
    EXPECT_NE(std::string::npos, device.Log().find(c.op + " to")) << device.Log();
    EXPECT_NE(std::string::npos, device.Log().find("got no reply within 3000 ms")) << device.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Fault, SilentService,
    ::testing::Values(SilentCase{"Accelerometer", "DoDiagnostics", {"-a"}, "Accelerometer failed!\n", "", 1},
                      SilentCase{"DarkModeEntry", "EnterDarkMode", {"-d"}, "", "DarkmodeTest: EnterDarkMode got no reply\n",
                                 2},
                      SilentCase{"PowerSubscription", "Subscribe", {"-p"}, "", "Subscribe to Power HAL events failed\n",
                                 1}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

// ---- the power service goes away while -p samples -------------------------

struct SamplingCase {
    const char* name;
    // Commands given to the simulator at start; may be empty.
    std::vector<std::string> script;
};

void PrintTo(const SamplingCase& c, std::ostream* os) { *os << c.name; }

class PowerServiceGoneWhileSampling : public ::testing::TestWithParam<SamplingCase> {};

// Waits until GetVoltages is recorded, then stops PowerHal. Stdout must stay empty, with no
// partial average, and stderr must hold one receive error line. The requests must be exactly
// Subscribe then GetVoltages, so nothing is retried after the loss.
TEST_P(PowerServiceGoneWhileSampling, FailsWithOneReceiveErrorAndReportsNoVoltages) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start(GetParam().script));
    auto cli = device.StartCli({"-p"});
    ASSERT_TRUE(cli);
    ASSERT_TRUE(WaitForOps(device, "GetVoltages", 1));
    ASSERT_TRUE(device.Command("stop PowerHal"));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(15000))));
    EXPECT_EQ("", cli->Stdout()) << "no average of a sampling that was cut short";
    EXPECT_EQ(ReceiveErrorLine(), cli->Stderr());
    EXPECT_EQ(1, cli->ExitStatus());
    EXPECT_EQ((std::vector<std::string>{"Subscribe", "GetVoltages"}), Ops(device.Records()));
    EXPECT_NE(std::string::npos, device.Log().find("lost connection to PowerHal")) << device.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Fault, PowerServiceGoneWhileSampling,
    ::testing::Values(SamplingCase{"AfterTheVoltageRequest", {}},
                      SamplingCase{"WhileTheVoltageRequestWaits", {"delay GetVoltages 2000"}}),
    [](const ::testing::TestParamInfo<SamplingCase>& info) { return std::string(info.param.name); });

// ---- the user-input service goes away under -f ----------------------------

const std::string kMenu1 = "Button(Menu), fromHardware(YES), State(Up), ticks(1)\n";
const std::string kMenu2 = "Button(Menu), fromHardware(YES), State(Up), ticks(2)\n";

// One event is printed, then the service stops (one receive error line) and starts again. After
// the second subscription a new event must be printed. Ctrl-C must then end the run with status 0
// and exactly one error line.
TEST(MonitorServiceGoneAndBack, ReportsTheLossOnceEntersTheModeAgainThenResumesAndLeavesItOnce) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(device.Command("front Menu up ticks 1"));
    ASSERT_TRUE(cli->WaitForStdout(kMenu1, Scaled(milliseconds(10000))));
    ASSERT_TRUE(device.Command("stop UserInputHal"));
    ASSERT_TRUE(cli->WaitForStderr(ReceiveErrorLine(), Scaled(milliseconds(10000))));
    ASSERT_TRUE(device.Command("start UserInputHal"));
    // Waits for the renewed subscription before sending ticks 2, because an event sent while
    // nothing is subscribed would not reach the monitor.
    ASSERT_TRUE(WaitForMonitorSubscriptions(device, 2)) << "the subscription was not renewed";
    ASSERT_TRUE(device.Command("front Menu up ticks 2"));
    EXPECT_TRUE(cli->WaitForStdout(kMenu2, Scaled(milliseconds(10000)))) << cli->Stderr();
    Interrupt(*cli);
    EXPECT_EQ(EnablingLine() + kMenu1 + kMenu2 + DisablingLine(), cli->Stdout());
    EXPECT_EQ(ReceiveErrorLine(), cli->Stderr());
    EXPECT_EQ(0, cli->ExitStatus());
    // The service lost the mode when it went: it is entered again once the
    // subscription is back, before the next event; left once at the end,
    // on a new connection (the old one died with the service).
    EXPECT_EQ((std::vector<std::string>{"EnableDiagMode", "Subscribe", "Subscribe", "EnableDiagMode", "DisableDiagMode"}),
              Ops(device.Records()));
    EXPECT_NE(std::string::npos, device.Log().find("entering the front panel diagnostic mode again")) << device.Log();
}

// The script refuses only the second EnableDiagMode, the re-entry after the restart, with status
// 7. Its refusal follows the receive error line on stderr, and the run exits 1, yet the mode is
// still left at the end.
TEST(MonitorServiceGoneAndBack, ARefusedReentryIsReportedAsTheFirstEntryIsAndFailsTheRun) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start({"refuse EnableDiagMode call 2 status 7"}));
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    // Restarts UserInputHal with the given number; the test then waits for the re-entry.
    ASSERT_TRUE(device.Command("restart UserInputHal 100"));
    ASSERT_TRUE(WaitForOps(device, "EnableDiagMode", 2));
    Interrupt(*cli);
    EXPECT_EQ(EnablingLine() + DisablingLine(), cli->Stdout()) << "the printed lines stay as they are";
    EXPECT_EQ(ReceiveErrorLine() + "EnableFrontPanelDiasnostics: EnableDiagMode refused with status 7\n",
              cli->Stderr());
    EXPECT_EQ(1, cli->ExitStatus());
    EXPECT_EQ("DisableDiagMode", Ops(device.Records()).back()) << "left once at the end all the same";
}

// Renewals are refused after the connection drops. Retries must go on, and must add no error
// lines, until one is accepted. Only ticks 2 is sent, so stdout holds that event alone.
TEST(MonitorServiceGoneAndBack, RenewalsRefusedForAWhileAreRetriedQuietlyUntilOneIsAccepted) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(device.Command("refuse Subscribe"));
    ASSERT_TRUE(device.Command("drop UserInputHal"));
    // Three Subscribe records with reply "1" show that retries continue while the service refuses
    // them.
    ASSERT_TRUE(WaitForOps(device, "Subscribe", 3, "1")) << "retries stopped";
    ASSERT_TRUE(device.Command("accept Subscribe"));
    // Two Subscribe records with reply "0": the first subscription and the accepted renewal.
    ASSERT_TRUE(WaitForOps(device, "Subscribe", 2, "0"));
    ASSERT_TRUE(device.Command("front Menu up ticks 2"));
    EXPECT_TRUE(cli->WaitForStdout(kMenu2, Scaled(milliseconds(10000)))) << cli->Stderr();
    Interrupt(*cli);
    EXPECT_EQ(EnablingLine() + kMenu2 + DisablingLine(), cli->Stdout());
    EXPECT_EQ(ReceiveErrorLine(), cli->Stderr()) << "one loss, one line, however many retries";
    EXPECT_EQ(0, cli->ExitStatus());
    EXPECT_EQ("DisableDiagMode", Ops(device.Records()).back());
}

// Ctrl-C comes while UserInputHal is stopped, so the leave cannot be sent. Stderr then holds the
// receive error and the leave's failure, the status is 1, and the records hold only the entry and
// the first subscription.
TEST(MonitorServiceGone, CtrlCWhileItIsAwayEndsTheRunButTheLeaveRequestCannotBeDeliveredWhichFailsIt) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start());
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(device.Command("stop UserInputHal"));
    ASSERT_TRUE(cli->WaitForStderr(ReceiveErrorLine(), Scaled(milliseconds(10000))));
    Interrupt(*cli);
    EXPECT_EQ(EnablingLine() + DisablingLine(), cli->Stdout());
    EXPECT_EQ(ReceiveErrorLine() +
                  "DisableFrontPanelDiagnostics: DisableDiagMode got no reply (No such file or directory)\n",
              cli->Stderr());
    EXPECT_EQ(1, cli->ExitStatus()) << "the device may still be in its diagnostic mode";
    EXPECT_EQ((std::vector<std::string>{"EnableDiagMode", "Subscribe"}), Ops(device.Records()));
    EXPECT_NE(std::string::npos, device.Log().find("cannot reach service UserInputHal")) << device.Log();
}

// ---- a change or its restore not confirmed ----------------------------------------

struct UnconfirmedCase {
    const char* name;
    std::vector<std::string> args;
    // A start script that refuses or silences one step of the test.
    std::string script;
    std::string err;
    // The arguments of every recorded request, in order, compared with ArgsOf of the records.
    std::vector<Args> requests;  // the restore comes at once, after the failed step
};

void PrintTo(const UnconfirmedCase& c, std::ostream* os) { *os << c.name; }

class ChangeNotConfirmed : public ::testing::TestWithParam<UnconfirmedCase> {};

// Each case must print nothing on stdout, write exactly `err` on stderr, exit 1, and send exactly
// `requests`, the restore included.
TEST_P(ChangeNotConfirmed, PutsTheDeviceBackAndFailsTheRun) {
    const UnconfirmedCase& c = GetParam();
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start({c.script}));
    const RunResult run = device.RunCli(c.args);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(c.err, run.err);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(c.requests, ArgsOf(device.Records()));
}

INSTANTIATE_TEST_SUITE_P(
    Fault, ChangeNotConfirmed,
    ::testing::Values(
        UnconfirmedCase{"BrightnessStepRefused", {"-b"}, "refuse SetBrightness 1 7", "",
                        {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 5}}},
        UnconfirmedCase{"BrightnessFirstStepRefused", {"-b"}, "refuse SetBrightness 1 0 status 3",
                        "", {{1, 0}}},  // refused: nothing changed, nothing to restore
        UnconfirmedCase{"LedDisplayRestoreRefused", {"-l"}, "refuse SetDisplayMode 0",
                        "LedTest: SetDisplayMode refused with status 1\n", {{11}, {0, 11}, {0}, {0, 0}}},
        UnconfirmedCase{"LedCameraRestoreUnanswered", {"-l"}, "silent SetCameraMode",
                        "LedTest: SetCameraMode got no reply\n", {{11}, {0, 11}, {0}, {0, 0}}},
        UnconfirmedCase{"DarkModeLeaveRefused", {"-d"}, "refuse EnterDarkMode 0 status 9",
                        "DarkmodeTest: EnterDarkMode refused with status 9\n", {{1}, {0}}}),
    [](const ::testing::TestParamInfo<UnconfirmedCase>& info) { return std::string(info.param.name); });

// ---- the diagnostic mode refused or unanswered --------------------------------

struct DiagModeCase {
    const char* name;
    std::string script;
    std::string err;
    // A refused entry leaves nothing to undo; an unanswered one may have been applied.
    std::vector<std::string> ops = {"EnableDiagMode", "Subscribe", "DisableDiagMode"};
};

// No DisableDiagMode, because an entry that was refused changed nothing.
const std::vector<std::string> kNothingToLeave = {"EnableDiagMode", "Subscribe"};

void PrintTo(const DiagModeCase& c, std::ostream* os) { *os << c.name; }

class DiagnosticModeNotTaken : public ::testing::TestWithParam<DiagModeCase> {};

// The monitor is interrupted as soon as it has started. Whatever the script did to the entry or
// the leave, the printed lines stay the same, stderr names the operation, and the status is 1.
TEST_P(DiagnosticModeNotTaken, IsReportedWithTheOperationsNameAndFailsTheRun) {
    SimulatedDevice device;
    device.ExpectErrorsInLog();
    ASSERT_TRUE(device.Start({GetParam().script}));
    auto cli = StartMonitor(device, "-f");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(Interrupt(*cli));
    EXPECT_EQ(EnablingLine() + DisablingLine(), cli->Stdout()) << "the printed lines stay as they are";
    EXPECT_EQ(GetParam().err, cli->Stderr());
    EXPECT_EQ(1, cli->ExitStatus());
    EXPECT_EQ(GetParam().ops, Ops(device.Records()));
}

INSTANTIATE_TEST_SUITE_P(
    Fault, DiagnosticModeNotTaken,
    ::testing::Values(
        DiagModeCase{"LeaveRefused", "refuse DisableDiagMode status 4",
                     "DisableFrontPanelDiagnostics: DisableDiagMode refused with status 4\n"},
        DiagModeCase{"LeaveUnanswered", "silent DisableDiagMode",
                     "DisableFrontPanelDiagnostics: DisableDiagMode got no reply\n"},
        DiagModeCase{"EntryRefused", "refuse EnableDiagMode",
                     "EnableFrontPanelDiasnostics: EnableDiagMode refused with status 1\n", kNothingToLeave},
        DiagModeCase{"EntryUnanswered", "silent EnableDiagMode",
                     "EnableFrontPanelDiasnostics: EnableDiagMode got no reply\n"},
        // Statuses that read as negative errno values are still the service's.
        DiagModeCase{"EntryRefusedWithAStatusThatReadsAsATimeout", "refuse EnableDiagMode status 4294967186",
                     "EnableFrontPanelDiasnostics: EnableDiagMode refused with status -110\n", kNothingToLeave},
        DiagModeCase{"LeaveRefusedWithAStatusThatReadsAsAnErrno", "refuse DisableDiagMode status 4294967294",
                     "DisableFrontPanelDiagnostics: DisableDiagMode refused with status -2\n"}),
    [](const ::testing::TestParamInfo<DiagModeCase>& info) { return std::string(info.param.name); });

}  // namespace
