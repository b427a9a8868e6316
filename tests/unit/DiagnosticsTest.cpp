// The timed device tests of Diagnostics against the simulator on a thread.
// Sleeps go through the seam: each requested wait is noted with the number of
// requests the device had served by then, so the holds between requests can
// be checked without sitting through them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Diagnostics.h"
#include "LogClient.h"
#include "Protocol.h"
#include "MicroSleep.h"
#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

// Each test drives one Diagnostics routine against the in-process device and compares the recorded
// requests, one by one, with the expected operations and arguments. SetUp installs NoteWait in the
// seam, and WaitAfterRequest and TotalWait add up the noted waits, so a hold is checked both by
// its length and by where it fell among the requests. The parameterised suites make the simulator
// refuse or delay chosen requests. This checks that a failing routine still undoes what it
// changed. Waits are in microseconds, so kSecond is one second.
constexpr unsigned long kSecond = 1000000;

struct NotedWait {
    // How many requests the device had recorded when the wait was asked for; a wait between
    // request i and i+1 has i+1 here.
    std::size_t afterRequests;
    unsigned long microseconds;
};

std::vector<NotedWait> notedWaits;
// Set in SetUp before the seam is swapped and cleared only after it is put back, so NoteWait does
// not meet it null.
InProcessDevice* sleepingDevice = nullptr;

void NoteWait(unsigned long microseconds) {
    notedWaits.push_back({sleepingDevice->Records().size(), microseconds});
}

using testsupport::Args;
using testsupport::ArgsOf;

class DiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device.Start());
        ASSERT_EQ(0, endpoint.Init());
        // The mask belongs to the whole process, so each test sets it again before the routine
        // logs; the brightness test reads those records back from the device's log.
        LogClient::Instance().Level(protocol::log_level::kDiagnosticsCliMask);
        notedWaits.clear();
        sleepingDevice = &device;
        // Notes are cleared and the device pointer set before NoteWait goes in, so the first wait
        // reads no stale or null state.
        previousSleep = timing::SetSleepFunction(NoteWait);
    }
    void TearDown() override {
        // The previous sleep goes back before the pointer is cleared, so no later wait reaches
        // NoteWait with a null device.
        timing::SetSleepFunction(previousSleep);
        sleepingDevice = nullptr;
    }

    // Total wait between request `index` and the next one (0-based).
    unsigned long WaitAfterRequest(std::size_t index) const {
        // For index 1 this sums the waits noted while exactly two requests were recorded, that is,
        // after the second request and before the third.
        unsigned long total = 0;
        for (const NotedWait& wait : notedWaits) {
            if (wait.afterRequests == index + 1) total += wait.microseconds;
        }
        return total;
    }
    unsigned long TotalWait() const {
        unsigned long total = 0;
        for (const NotedWait& wait : notedWaits) total += wait.microseconds;
        return total;
    }

    InProcessDevice device;
    const std::string name = "DiagnosticsTest_" + std::to_string(getpid());
    // Declared after name and before diagnostics: members are built in declaration order, and each
    // of these uses the ones above it.
    VivuIpc endpoint{name};
    Diagnostics diagnostics{&endpoint, name};
    timing::SleepFunction previousSleep = nullptr;
};

TEST_F(DiagnosticsTest, LedTestLightsDisplayAndCameraHoldsFiveSecondsThenRestoresThem) {
    EXPECT_TRUE(diagnostics.LedTest());
    const auto records = device.Records();
    EXPECT_EQ((std::vector<std::string>{"SetDisplayMode", "SetCameraMode", "SetDisplayMode", "SetCameraMode"}),
              Ops(records));
    // Two requests light and two restore; the camera's carry 0 first in each, so only their second
    // argument changes.
    EXPECT_EQ((std::vector<Args>{{11}, {0, 11}, {0}, {0, 0}}), ArgsOf(records));
    EXPECT_EQ(5 * kSecond, WaitAfterRequest(1)) << "the hold sits between lighting and restoring";
    EXPECT_EQ(5 * kSecond, TotalWait());
}

TEST_F(DiagnosticsTest, LedTestFailsWithoutAHoldOrARestoreWhenBothChangesAreRefused) {
    ASSERT_TRUE(device.Sim().Refuse(wire::Op::SetDisplayMode));
    ASSERT_TRUE(device.Sim().Refuse(wire::Op::SetCameraMode));
    EXPECT_FALSE(diagnostics.LedTest());
    // With both changes refused nothing is lit, so the routine neither holds nor sends a restore:
    // two requests and no wait.
    EXPECT_EQ((std::vector<Args>{{11}, {0, 11}}), ArgsOf(device.Records()));
    EXPECT_EQ(0u, TotalWait());
}

struct LedRefusal {
    const char* name;
    wire::Op op;
    sim::Rule rule;
};

void PrintTo(const LedRefusal& c, std::ostream* os) { *os << c.name; }

class LedRefusalTest : public DiagnosticsTest, public ::testing::WithParamInterface<LedRefusal> {};

TEST_P(LedRefusalTest, FailsTheTestButStillHoldsAndRestoresWhatWasLit) {
    // Refused() refuses every call of the op, while WhenArguments refuses only the restore that
    // has those arguments.
    ASSERT_TRUE(device.Sim().Refuse(GetParam().op, GetParam().rule));
    EXPECT_FALSE(diagnostics.LedTest());
    const auto records = device.Records();
    std::vector<Args> expected{{11}, {0, 11}, {0}, {0, 0}};
    // For DisplayLit the display's restore {0} at index 2 is missing; for CameraLit the camera's
    // {0, 0} at index 3. The restore cases keep all four requests, the last of them refused.
    if (GetParam().rule.kind == sim::Rule::Always) {
        // The refused change is not undone; the other one is.
        expected.erase(expected.begin() + (GetParam().op == wire::Op::SetDisplayMode ? 2 : 3));
    }
    EXPECT_EQ(expected, ArgsOf(records));
    EXPECT_EQ(5 * kSecond, TotalWait());
}

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, LedRefusalTest,
    ::testing::Values(LedRefusal{"DisplayLit", wire::Op::SetDisplayMode, sim::Rule::Refused()},
                      LedRefusal{"CameraLit", wire::Op::SetCameraMode, sim::Rule::Refused()},
                      LedRefusal{"DisplayRestore", wire::Op::SetDisplayMode, sim::Rule::WhenArguments({0})},
                      LedRefusal{"CameraRestore", wire::Op::SetCameraMode, sim::Rule::WhenArguments({0, 0})}),
    [](const ::testing::TestParamInfo<LedRefusal>& info) { return std::string(info.param.name); });

struct DarkModeCase {
    const char* name;
    sim::Rule refusal;  // of EnterDarkMode; status 0: none
    bool passes;
    std::vector<Args> requests;
    // Total wait expected; when not zero, all of it falls after the first request.
    unsigned long hold;
};

void PrintTo(const DarkModeCase& c, std::ostream* os) { *os << c.name; }

class DarkModeTest : public DiagnosticsTest, public ::testing::WithParamInterface<DarkModeCase> {};

TEST_P(DarkModeTest, EntersHoldsAndLeavesDarkModeStoppingAtARefusedEntry) {
    const DarkModeCase& c = GetParam();
    // The Accepted case carries Refused(0), whose status 0 means no refusal, so the simulator is
    // left alone.
    if (c.refusal.status != 0) {
        ASSERT_TRUE(device.Sim().Refuse(wire::Op::EnterDarkMode, c.refusal));
    }
    EXPECT_EQ(c.passes, diagnostics.DarkmodeTest());
    const auto records = device.Records();
    EXPECT_EQ(c.requests, ArgsOf(records));
    for (const auto& record : records) EXPECT_EQ("EnterDarkMode", record.op);
    EXPECT_EQ(c.hold, TotalWait());
    if (c.hold != 0) {
        EXPECT_EQ(c.hold, WaitAfterRequest(0));
    }
}

// A refused entry stops at once with no hold; a refused exit has still held for three seconds
// first. Entering and leaving both go through EnterDarkMode, with 1 and then 0.
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, DarkModeTest,
    ::testing::Values(DarkModeCase{"Accepted", sim::Rule::Refused(0), true, {{1}, {0}}, 3 * kSecond},
                      DarkModeCase{"EntryRefused", sim::Rule::WhenArguments({1}), false, {{1}}, 0},
                      DarkModeCase{"ExitRefused", sim::Rule::WhenArguments({0}), false, {{1}, {0}}, 3 * kSecond}),
    [](const ::testing::TestParamInfo<DarkModeCase>& info) { return std::string(info.param.name); });

// A reply that comes too late may still have been applied: the change is
// undone all the same, and the test fails.
TEST_F(DiagnosticsTest, DarkModeEnteredWithALateReplyIsStillLeft) {
    // A delay of 200 against a request timeout of 50 makes the first reply arrive after
    // DarkmodeTest has given up on it.
    endpoint.SetRequestTimeout(50);
    ASSERT_TRUE(device.Sim().Delay(wire::Op::EnterDarkMode, 200));
    EXPECT_FALSE(diagnostics.DarkmodeTest());
    // The device serves the requests late, so the test waits up to 10 s for its records instead of
    // reading them at once.
    EXPECT_TRUE(device.WaitForRecords([](const std::vector<RecordLine>& records) { return records.size() >= 2; },
                                      milliseconds(10000)));
    EXPECT_EQ((std::vector<Args>{{1}, {0}}), ArgsOf(device.Records()));
    EXPECT_EQ(0u, TotalWait()) << "no hold in a mode that may not have been entered";
}

TEST_F(DiagnosticsTest, BrightnessStepWithALateReplyIsStillUndone) {
    endpoint.SetRequestTimeout(50);
    ASSERT_TRUE(device.Sim().Delay(wire::Op::SetBrightness, 200));
    EXPECT_FALSE(diagnostics.BrightnessTest());
    EXPECT_TRUE(device.WaitForRecords([](const std::vector<RecordLine>& records) { return records.size() >= 2; },
                                      milliseconds(10000)));
    // The step to 0 timed out, so the routine fails there and goes straight to the default level
    // 5, skipping the rest of the sweep.
    EXPECT_EQ((std::vector<Args>{{1, 0}, {1, 5}}), ArgsOf(device.Records()));
}

TEST_F(DiagnosticsTest, BrightnessSweepsUpAndDownThenSettlesOnFiveWithHalfSecondSteps) {
    EXPECT_TRUE(diagnostics.BrightnessTest());
    const auto records = device.Records();
    std::vector<Args> expected{{1, 0}};
    // The way up and the way down both visit 10 and 1, so the sweep has 22 requests: 0, ten up,
    // ten down and the final 5.
    for (std::uint32_t level = 1; level <= 10; ++level) expected.push_back({1, level});
    for (std::uint32_t level = 10; level >= 1; --level) expected.push_back({1, level});
    expected.push_back({1, 5});
    EXPECT_EQ(expected, ArgsOf(records));
    for (const auto& record : records) EXPECT_EQ("SetBrightness", record.op);
    // Each of the 21 gaps holds at least half a second, 10.5 s in all; the 13 s total below shows
    // that some gaps hold longer.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        EXPECT_GE(WaitAfterRequest(i), kSecond / 2) << "between request " << i << " and the next";
    }
    EXPECT_EQ(13 * kSecond, TotalWait());

    const std::string log = device.Log();
    EXPECT_NE(std::string::npos, log.find("<0x04> Diagnostics.cpp:")) << log;
    EXPECT_NE(std::string::npos, log.find("set brightness level off\n")) << log;
    for (int level = 1; level <= 10; ++level) {
        // Each step on the way up is logged with its level and, in brackets, that level minus one:
        // level 3 gives "on 3(2)".
        const std::string step =
            "set brightness level on " + std::to_string(level) + "(" + std::to_string(level - 1) + ")\n";
        EXPECT_NE(std::string::npos, log.find(step)) << step;
    }
    EXPECT_NE(std::string::npos, log.find("set brightness level default\n")) << log;
}

struct BrightnessRefusal {
    const char* name;
    sim::Rule refusal;     // of SetBrightness
    std::size_t refused;   // the refused request's index
    std::size_t requests;  // with the restore to the default level, if anything was changed
};

void PrintTo(const BrightnessRefusal& c, std::ostream* os) { *os << c.name; }

class BrightnessRefusalTest : public DiagnosticsTest, public ::testing::WithParamInterface<BrightnessRefusal> {};

TEST_P(BrightnessRefusalTest, FailsAndGoesBackToTheDefaultLevelAtOnce) {
    const BrightnessRefusal& c = GetParam();
    ASSERT_TRUE(device.Sim().Refuse(wire::Op::SetBrightness, c.refusal));
    EXPECT_FALSE(diagnostics.BrightnessTest());
    const auto records = device.Records();
    ASSERT_EQ(c.requests, records.size());
    EXPECT_EQ("1", records[c.refused].reply);
    // A restore follows only when the refused request was neither the first nor the final 5:
    // LevelZero and FinalFive end at the refusal.
    if (c.requests > c.refused + 1) {
        EXPECT_EQ((Args{1, 5}), ArgsOf(records).back());
        // The restore comes straight after the refused step, with no wait noted in between.
        EXPECT_EQ(0u, WaitAfterRequest(c.refused)) << "no wait before the restore";
    }
}

// Calls: 1 is level 0, 2..11 the way up (1..10), 12..21 the way down, 22 the final 5.
INSTANTIATE_TEST_SUITE_P(
    Diagnostics, BrightnessRefusalTest,
    ::testing::Values(BrightnessRefusal{"LevelZero", sim::Rule::WhenArguments({1, 0}), 0, 1},
                      BrightnessRefusal{"UpwardStep", sim::Rule::OnCall(4), 3, 5},
                      BrightnessRefusal{"DownwardStep", sim::Rule::OnCall(15), 14, 16},
                      BrightnessRefusal{"FinalFive", sim::Rule::OnCall(22), 21, 22}),
    [](const ::testing::TestParamInfo<BrightnessRefusal>& info) { return std::string(info.param.name); });

TEST_F(DiagnosticsTest, CameraBrightnessBlinksTwiceOnTheGivenPortThenSettlesOnFive) {
    EXPECT_TRUE(diagnostics.CameraBrightnessTest(e_CameraPortRear));
    const auto records = device.Records();
    // The first argument is the port, 1 for the rear one here and 0 for the front one in the next
    // test.
    EXPECT_EQ((std::vector<Args>{{1, 0}, {1, 10}, {1, 0}, {1, 10}, {1, 5}}), ArgsOf(records));
    for (const auto& record : records) EXPECT_EQ("SetCameraBrightness", record.op);
    // Four gaps of two seconds each make 8 s in all.
    for (std::size_t i = 0; i + 1 < records.size(); ++i) EXPECT_EQ(2 * kSecond, WaitAfterRequest(i));
    EXPECT_EQ(8 * kSecond, TotalWait());
}

TEST_F(DiagnosticsTest, CameraBrightnessFailsAtARefusedStepAndGoesBackToTheDefaultLevel) {
    ASSERT_TRUE(device.Sim().Refuse(wire::Op::SetCameraBrightness, sim::Rule::OnCall(3)));
    EXPECT_FALSE(diagnostics.CameraBrightnessTest(e_CameraPortFront));
    // The third call, the second {0, 0}, is refused, and the default level 5 follows at once
    // instead of the second 10.
    EXPECT_EQ((std::vector<Args>{{0, 0}, {0, 10}, {0, 0}, {0, 5}}), ArgsOf(device.Records()));
}

}  // namespace
