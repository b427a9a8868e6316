// boardhal as a program, on this machine's (deviceless) board: its exit
// statuses, what it says when the board file is wrong, and that a stop
// signal ends it cleanly. What it does to devices is tested in-process on
// fake sysfs trees (tests/unit/Board*Test.cpp) and under umockdev.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimulatedDevice.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Scaled;

namespace {

// Each test gets its own scratch directory; runtimeDir sits inside it and only boardhal ever
// creates it, so its existence afterwards shows what boardhal left behind.
class BoardhalCommandLineTest : public testing::Test {
protected:
    // The command comes from BOARDHAL_PATH or the BOARDHAL_CMD override; the test's arguments are
    // appended after it.
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& arguments) {
        ChildProcess::Options options;
        options.argv = testsupport::ProgramCommand(BOARDHAL_PATH, "BOARDHAL_CMD");
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        return ChildProcess::Spawn(options);
    }
    // Runs boardhal to its end; its exit status.
    int Run(const std::vector<std::string>& arguments, std::string& err) {
        const std::unique_ptr<ChildProcess> process = Start(arguments);
        // -1 stands for a process that could not be spawned or did not end within the scaled 10 s,
        // so it never equals an expected exit status and err stays untouched.
        if (!process || !process->Wait(Scaled(10000ms))) return -1;
        err = process->Stderr();
        return process->ExitStatus();
    }
    std::string BoardFile(const std::string& text) const {
        std::string path = scratch.Path() + "/board.toml";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is handed to boardhal.
        std::ofstream(path) << text;
        return path;
    }
    bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

    testsupport::TempDir scratch;
    // Declared after scratch because it is built from scratch.Path(); swapping the two members
    // would read an unconstructed TempDir.
    std::string runtimeDir = scratch.Path() + "/run";
};

TEST_F(BoardhalCommandLineTest, ABadArgumentExitsWithStatusTwo) {
    std::string err;
    EXPECT_EQ(2, Run({"--bogus"}, err));
    EXPECT_EQ(err, "boardhal: bad argument '--bogus' (try --help)\n");
}

TEST_F(BoardhalCommandLineTest, AWrongBoardFileIsReportedByLineAndNothingListens) {
    const std::string board = BoardFile("[backlight]\nname = \"panel\"\n\n[voltages.car]\nkind = \"adc\"\n");
    std::string err;
    EXPECT_EQ(1, Run({"--board", board, "--runtime-dir", runtimeDir}, err));
    EXPECT_EQ(err, "boardhal: " + board + ":4:1: [voltages.car] needs 'device'\n" + "boardhal: " + board +
                       ":5:8: voltages.car.kind: 'adc' is not iio, hwmon or power_supply\n");
    // Exiting 1 on a bad board file happens before any runtime directory is made.
    EXPECT_FALSE(Exists(runtimeDir));
}

TEST_F(BoardhalCommandLineTest, AMissingBoardFileIsReportedWithTheReason) {
    std::string err;
    EXPECT_EQ(1, Run({"--board", scratch.Path() + "/none.toml", "--runtime-dir", runtimeDir}, err));
    EXPECT_EQ(err, "boardhal: " + scratch.Path() + "/none.toml: cannot read: No such file or directory\n");
}

// A device the board file names but the machine lacks is reported, not fatal: boardhal still
// becomes ready and serves UserInputHal, and SIGTERM ends it with status 0 and removes the runtime
// directory.
TEST_F(BoardhalCommandLineTest, SaysWhatTheBoardLacksAndStopsCleanlyOnSigterm) {
    const std::string board = BoardFile("[backlight]\nname = \"no-such-panel\"\n");
    const std::unique_ptr<ChildProcess> process = Start({"--board", board, "--runtime-dir", runtimeDir});
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->WaitForStdout("boardhal: ready in " + runtimeDir + "\n", Scaled(10000ms)))
        << process->Stderr();
    // Stderr is read only after the ready line, so the not-found message written during startup is
    // already in it.
    EXPECT_EQ(process->Stderr(), "boardhal: no-such-panel: not found (/sys/class/backlight/no-such-panel)\n");
    EXPECT_TRUE(Exists(runtimeDir + "/UserInputHal"));
    ASSERT_TRUE(process->Signal(SIGTERM));
    ASSERT_TRUE(process->Wait(Scaled(10000ms)));
    EXPECT_EQ(0, process->ExitStatus());
    EXPECT_FALSE(Exists(runtimeDir));
}

}  // namespace
