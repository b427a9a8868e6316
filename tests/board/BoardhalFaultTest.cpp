// boardhal on a board that is not as its file says: a device missing, an
// LED attribute that cannot be read or written, a board file it cannot read.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MonitorRun.h"
#include "SimulatedBoard.h"

using namespace testsupport;

namespace {

// ---- a device the board lacks -------------------------------------------------

struct MissingCase {
    // Each case takes one device's description out of the testbed; refusedArgs is the
    // DiagnosticsCli option whose test needs that device, and it must exit 1 printing exactly
    // refusedOut and refusedErr, while workingArgs names a test on another device, which must exit
    // 0.
    const char* name;
    std::string description;  // left out of the testbed
    std::string path;         // where boardhal looks for it
    std::vector<std::string> refusedArgs;
    std::string refusedOut;
    std::string refusedErr;
    std::vector<std::string> workingArgs;
};

// gtest prints a case by its name alone when a parameterised test fails.
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class BoardMissingDevice : public ::testing::TestWithParam<MissingCase> {};

TEST_P(BoardMissingDevice, IsReportedOnceAtStartItsTestFailsAndTheOthersStillPass) {
    const MissingCase& c = GetParam();
    std::vector<std::string> devices = AllBoardDevices();
    // Erase-remove drops every entry equal to the description; a name that is not in the list
    // leaves all devices in place.
    devices.erase(std::remove(devices.begin(), devices.end(), c.description), devices.end());
    BoardTestbed board(devices);
    // The service's "not found" line counts as an error the test expects to see logged.
    board.ExpectErrorsInLog();
    ASSERT_TRUE(board.Start());
    const std::string& err = board.Service().Stderr();
    // Exactly one newline: the missing device is reported once, at start, and nothing else goes to
    // stderr.
    EXPECT_EQ(1u, Occurrences(err, "\n")) << err;
    // rfind from position 0 can only match at the start, so 0 means the line begins with
    // "boardhal: ".
    EXPECT_EQ(0u, err.rfind("boardhal: ", 0)) << err;
    EXPECT_NE(std::string::npos, err.find(": not found (" + c.path + ")\n")) << err;
    const RunResult refused = board.RunCli(c.refusedArgs);
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(c.refusedOut, refused.out);
    EXPECT_EQ(c.refusedErr, refused.err);
    EXPECT_EQ(1, refused.status);
    // The second run shows that one missing device leaves the rest of the board served.
    const RunResult working = board.RunCli(c.workingArgs);
    ASSERT_TRUE(working.finished);
    EXPECT_EQ(0, working.status) << working.out << working.err;
}

// The Backlight case's refused run prints nothing on either stream and still exits 1.
INSTANTIATE_TEST_SUITE_P(
    Board, BoardMissingDevice,
    ::testing::Values(MissingCase{"Accelerometer",
                                  "accelerometer",
                                  "/sys/bus/iio/devices/iio:device1",
                                  {"-a"},
                                  "Accelerometer failed!\n",
                                  "",
                                  {"-p"}},
                      MissingCase{"SupplyAdc",
                                  "adc",
                                  "/sys/bus/iio/devices/iio:device0",
                                  {"-p"},
                                  "",
                                  "No voltage samples received\n",
                                  {"-a"}},
                      MissingCase{"Backlight", "backlight", "/sys/class/backlight/panel", {"-b"}, "", "", {"-l"}}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

// ---- an LED attribute that cannot be used ---------------------------------------

struct UnusableLedCase {
    const char* name;
    // When true, the attribute is broken only after the front camera's LED reads 255, so the saved
    // state exists and only putting it back fails.
    bool duringTheHold;  // made unusable once the LEDs are lit, else before the run
    std::string err;
    // What boardhal wrote to the unusable attribute, and how the last write ended.
    std::vector<std::string> writes;
    // The error recorded with the last write to the attribute, or "(no write)" when there was
    // none.
    std::string lastError;
};

void PrintTo(const UnusableLedCase& c, std::ostream* os) { *os << c.name; }

class BoardUnusableLed : public ::testing::TestWithParam<UnusableLedCase> {};

// Before the run, the LED's state cannot be saved: the display request
// writes nothing. During the hold, putting it back fails; the other LEDs go
// back all the same. Either way the front camera's LED (another request) is
// lit and put back, and the log names the attribute.
TEST_P(BoardUnusableLed, FailsTheLedTestLogsTheAttributeAndLeavesTheOtherLedsAsFound) {
    const UnusableLedCase& c = GetParam();
    const std::string unusable = LedAttribute("panel:amber:status", "brightness");
    BoardTestbed board;
    board.ExpectErrorsInLog();
    ASSERT_TRUE(board.Start());
    if (!c.duringTheHold) {
        ASSERT_TRUE(board.MakeUnusable(unusable));
    }
    auto cli = board.StartCli({"-l"});
    ASSERT_TRUE(cli);
    const std::string frontCamera = LedAttribute("camera:front:ir", "brightness");
    // The front camera's LED at 255 marks that the LED test is holding the board.
    ASSERT_TRUE(Eventually([&] { return board.Attribute(frontCamera) == "255"; }, Scaled(milliseconds(10000))));
    if (c.duringTheHold) {
        ASSERT_TRUE(board.MakeUnusable(unusable));
    }
    // The LED test runs its whole hold before exiting, hence the longer wait.
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(30000))));
    EXPECT_EQ(1, cli->ExitStatus());
    EXPECT_EQ("", cli->Stdout());
    EXPECT_EQ(c.err, cli->Stderr());
    const std::vector<AttributeWrite> writes = board.Writes();
    EXPECT_EQ(c.writes, ValuesWritten(writes, unusable));
    // Stays "(no write)" unless some write's path is the unusable attribute; otherwise the loop
    // keeps the error of the last such write.
    std::string lastError = "(no write)";
    for (const AttributeWrite& write : writes) {
        if (write.path == unusable) lastError = write.error;
    }
    EXPECT_EQ(c.lastError, lastError);
    EXPECT_NE(std::string::npos, board.Log().find(unusable)) << board.Log();
    EXPECT_EQ((std::vector<std::string>{"255", "0"}), ValuesWritten(writes, frontCamera));
    // Each LED listed here must end with the state it had before the run.
    for (const BoardLed& led : {PanelLeds()[0], PanelLeds()[2], CameraLed("front")}) {
        EXPECT_TRUE(IsAsFound(board, led)) << led.name << " is " << ::testing::PrintToString(board.Led(led.name));
    }
}

// BeforeTheRun expects no write and empty stderr yet exit 1; DuringTheHold expects 255 then 0, the
// second failing with EISDIR, and the refusal's status 5 on stderr.
INSTANTIATE_TEST_SUITE_P(Board, BoardUnusableLed,
                         ::testing::Values(UnusableLedCase{"BeforeTheRun", false, "", {}, "(no write)"},
                                           UnusableLedCase{"DuringTheHold",
                                                           true,
                                                           "LedTest: SetDisplayMode refused with status 5\n",
                                                           {"255", "0"},
                                                           "EISDIR"}),
                         [](const ::testing::TestParamInfo<UnusableLedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- a board file it cannot use --------------------------------------------------

struct BoardFileCase {
    const char* name;
    std::string content;
    int line;  // where the fault is
};

void PrintTo(const BoardFileCase& c, std::ostream* os) { *os << c.name; }

class BoardFileError : public ::testing::TestWithParam<BoardFileCase> {};

TEST_P(BoardFileError, NamesTheFileAndLineExitsOneAndServesNothing) {
    const BoardFileCase& c = GetParam();
    BoardTestbed board;
    // The broken board file goes to a scratch path, and its full path is what the error line must
    // name.
    const std::string file = board.WriteScratchFile("board.toml", c.content);
    const RunResult run = board.RunService({"--board", file});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(1u, Occurrences(run.err, "\n")) << run.err;
    // For UnterminatedString the one line must begin "boardhal: FILE:2:", FILE being the scratch
    // path.
    EXPECT_EQ(0u, run.err.rfind("boardhal: " + file + ":" + std::to_string(c.line) + ":", 0)) << run.err;
    // lstat failing means no UserInputHal entry exists in the runtime directory, so boardhal never
    // started listening.
    struct stat socket {};
    EXPECT_NE(0, lstat((board.RuntimeDir() + "/UserInputHal").c_str(), &socket)) << "something listens";
}

INSTANTIATE_TEST_SUITE_P(
    Board, BoardFileError,
    ::testing::Values(
        BoardFileCase{"UnterminatedString", "[backlight]\nname = \"panel\n", 2},
        BoardFileCase{"UnterminatedTable", "[front_panel]\nleds = []\n\n[backlight\nname = \"panel\"\n", 4},
        BoardFileCase{"NameOfTheWrongType", "[backlight]\nname = 5\n", 2},
        BoardFileCase{"UnknownCameraPort", "[camera_ports]\nfront = []\ntop = [\"camera:front:ir\"]\n", 3},
        BoardFileCase{"UnknownVoltageKind",
                      "[voltages.car]\nkind = \"iio\"\ndevice = \"iio:device0\"\nchannel = 0\n\n"
                      "[voltages.coin]\nkind = \"adc\"\ndevice = \"iio:device0\"\nchannel = 1\n",
                      7}),
    [](const ::testing::TestParamInfo<BoardFileCase>& info) { return std::string(info.param.name); });

}  // namespace
