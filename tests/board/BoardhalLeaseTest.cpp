// Every change boardhal makes belongs to the client that asked for it: a
// DiagnosticsCli killed in the middle of a hold leaves the board as it was,
// boardhal stopped by SIGTERM puts back what its clients hold, and a second
// client cannot change what the first one holds. (A second
// DiagnosticsCli run is stopped by the tool's own run lock before it reaches
// the service; the clients here are another program's, spoken by hand.)
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RawClient.h"
#include "SimulatedBoard.h"

using namespace testsupport;

namespace {

constexpr int kBusy = 16;

// ---- a client killed mid-hold ----------------------------------------------

struct KilledCase {
    const char* name;
    std::vector<std::string> args;
    // The attribute that shows the test is holding the board, and its value then.
    std::string heldAttribute;
    std::string heldValue;
    std::string undoRequest;  // the request that leaves that hold
};

void PrintTo(const KilledCase& c, std::ostream* os) { *os << c.name; }

class BoardKilledClient : public ::testing::TestWithParam<KilledCase> {};

TEST_P(BoardKilledClient, WhatAToolKilledMidHoldChangedIsPutBackWhenItsConnectionCloses) {
    const KilledCase& c = GetParam();
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    auto cli = board.StartCli(c.args);
    ASSERT_TRUE(cli);
    ASSERT_TRUE(
        Eventually([&] { return board.Attribute(c.heldAttribute) == c.heldValue; }, Scaled(milliseconds(10000))))
        << c.heldAttribute << " is " << board.Attribute(c.heldAttribute);
    ASSERT_TRUE(cli->Signal(SIGKILL));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_EQ(128 + SIGKILL, cli->ExitStatus());
    ExpectBoardPutBack(board);
}

INSTANTIATE_TEST_SUITE_P(
    Board, BoardKilledClient,
    ::testing::Values(
        KilledCase{"LedTest", {"-l"}, LedAttribute("camera:front:ir", "brightness"), "255", "SetDisplayMode"},
        KilledCase{"DarkMode", {"-d"}, BacklightBrightness(), "0", "EnterDarkMode"},
        KilledCase{"BrightnessSweep", {"-b"}, BacklightBrightness(), "300", "SetBrightness"}),
    [](const ::testing::TestParamInfo<KilledCase>& info) { return std::string(info.param.name); });

// ---- the service stopped while a client holds the board ------------------------

class BoardStoppedService : public ::testing::TestWithParam<KilledCase> {};

// The tool, its service gone, reports the undo it could not send and fails.
TEST_P(BoardStoppedService, SigtermPutsBackWhatAClientHoldsBeforeBoardhalExitsZero) {
    const KilledCase& c = GetParam();
    BoardTestbed board;
    board.ExpectErrorsInLog();  // the tool's: its service went away
    ASSERT_TRUE(board.Start());
    auto cli = board.StartCli(c.args);
    ASSERT_TRUE(cli);
    ASSERT_TRUE(
        Eventually([&] { return board.Attribute(c.heldAttribute) == c.heldValue; }, Scaled(milliseconds(10000))))
        << c.heldAttribute << " is " << board.Attribute(c.heldAttribute);
    ASSERT_TRUE(board.Stop());
    EXPECT_TRUE(BoardIsAsFound(board)) << "not put back before boardhal exited";
    ExpectBoardPutBack(board);
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(30000))));
    EXPECT_EQ(1, cli->ExitStatus());
    EXPECT_NE(std::string::npos, cli->Stderr().find(c.undoRequest + " got no reply")) << cli->Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Board, BoardStoppedService,
    ::testing::Values(
        KilledCase{"LedTest", {"-l"}, LedAttribute("camera:front:ir", "brightness"), "255", "SetDisplayMode"},
        KilledCase{"DarkMode", {"-d"}, BacklightBrightness(), "0", "EnterDarkMode"}),
    [](const ::testing::TestParamInfo<KilledCase>& info) { return std::string(info.param.name); });

// ---- a second client --------------------------------------------------------

std::string UserInputHal(const BoardTestbed& board) { return board.RuntimeDir() + "/UserInputHal"; }

// The status of one request on `client`; -1 when no reply came.
int Ask(RawClient& client, wire::Op op, const std::vector<std::uint32_t>& args) {
    static std::uint32_t sequence = 0;
    int status = -1;
    if (!client.Request(op, ++sequence, args) || !client.ReadStatus(Scaled(milliseconds(5000)), status)) return -1;
    return status;
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    // What the tool still changed: the front camera's LEDs are nobody's.
    std::vector<std::string> frontCameraWrites;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class BoardSecondClient : public ::testing::TestWithParam<RefusedCase> {};

// The tool reports a busy refusal as any refusal: its test fails, status 1.
TEST_P(BoardSecondClient, IsRefusedWhatADarkModeHolderHoldsAndTheHolderLeavingPutsItBack) {
    const RefusedCase& c = GetParam();
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    RawClient holder(UserInputHal(board));
    ASSERT_TRUE(holder.Connected());
    ASSERT_EQ(0, Ask(holder, wire::Op::EnterDarkMode, {1}));
    const RunResult run = board.RunCli(c.args);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out + run.err);
    const std::vector<AttributeWrite> writes = board.Writes();
    EXPECT_EQ(std::vector<std::string>{"0"}, ValuesWritten(writes, BacklightBrightness())) << "only the holder's";
    for (const BoardLed& led : PanelLeds()) {
        EXPECT_EQ((std::vector<std::string>{"none"}), ValuesWritten(writes, LedAttribute(led.name, "trigger")));
    }
    EXPECT_EQ(c.frontCameraWrites, ValuesWritten(writes, LedAttribute("camera:front:ir", "brightness")));
    holder.Close();
    ExpectBoardPutBack(board);
}

INSTANTIATE_TEST_SUITE_P(Board, BoardSecondClient,
                         ::testing::Values(RefusedCase{"DarkMode", {"-d"}, {}},
                                           RefusedCase{"BrightnessSweep", {"-b"}, {}},
                                           RefusedCase{"LedTest", {"-l"}, {"255", "0"}}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(BoardSecondClient, AnotherProgramIsRefusedWhileTheToolHoldsDarkModeAndTheToolStillPasses) {
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    auto cli = board.StartCli({"-d"});
    ASSERT_TRUE(cli);
    ASSERT_TRUE(Eventually([&] { return board.Attribute(BacklightBrightness()) == "0"; }, Scaled(milliseconds(10000))));
    RawClient other(UserInputHal(board));
    ASSERT_TRUE(other.Connected());
    EXPECT_EQ(kBusy, Ask(other, wire::Op::EnterDarkMode, {1}));
    EXPECT_EQ(kBusy, Ask(other, wire::Op::SetBrightness, {1, 10}));
    EXPECT_EQ(kBusy, Ask(other, wire::Op::SetDisplayMode, {11}));
    EXPECT_EQ("0", board.Attribute(BacklightBrightness()));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(30000))));
    EXPECT_EQ(0, cli->ExitStatus()) << cli->Stderr();
    EXPECT_EQ((std::vector<std::string>{"0", "500"}), ValuesWritten(board.Writes(), BacklightBrightness()));
    ExpectBoardPutBack(board);
}

}  // namespace
