// The LEDs and the backlight as the UserInputHal requests change them on a
// fake sysfs tree: what is written and in which order, what is saved and
// put back (with the kernel's trigger rules), and who may change what.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "ChildProcess.h"
#include "Devices.h"
#include "FakeSysfs.h"
#include "FakeSystemLogger.h"
#include "LogClient.h"
#include "Outputs.h"
#include "Status.h"
#include "Sysfs.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testsupport::FakeSysfs;

namespace {

// Two client ids, so the ownership tests can tell the holder of a change from another client.
constexpr board::ClientId kFirst = 1;
constexpr board::ClientId kSecond = 2;
// Mode 11 lights the LEDs (the LED test) and mode 0 puts them back. The argument tests show that
// display mode 5, and mode 1 for a camera, are refused as invalid.
constexpr std::uint32_t kLedTest = 11;
constexpr std::uint32_t kNormal = 0;
// Item 1 is what SetBrightness applies to the backlight. Item 0 is refused as invalid.
constexpr std::uint32_t kFrontPanel = 1;
// Only port 0 has LEDs on this board. Ports 1 and 2 are refused as having no device, and port 4 as
// invalid.
constexpr std::uint32_t kFrontPort = 0;

// These are paths as the write recorder reports them, relative to the fake tree's root, so they
// compare directly with the recorded writes.
const std::string kPower = "/sys/class/leds/panel:green:power";
const std::string kStatus = "/sys/class/leds/panel:amber:status";
const std::string kCamera = "/sys/class/leds/camera:front:ir";
const std::string kPanel = "/sys/class/backlight/panel";

// A board with two front-panel LEDs (one driven by a trigger, one not), a
// camera LED on the front port and a backlight; every write is kept.
class BoardOutputsTest : public testing::Test {
protected:
    BoardOutputsTest() {
        // The arguments are name, max_brightness, brightness and trigger text. Power has its
        // heartbeat trigger active, while status has none and a brightness of 7. These are the
        // values that putting back must restore.
        tree.Led("panel:green:power", 255, 255, "none [heartbeat] timer");
        tree.Led("panel:amber:status", 255, 7, "[none] heartbeat timer");
        tree.Led("camera:front:ir", 100, 0, "[none] torch");
        // The backlight's maximum is 1000 and its current value 400. So level n writes n × 100,
        // and 400 is what putting back restores.
        tree.Backlight("panel", 1000, 400);
        board.frontPanelLeds = {"panel:green:power", "panel:amber:status"};
        // The dark-mode LEDs are the front-panel ones. darkBacklight is the raw value dark mode
        // writes, so "2" appears on entering it.
        board.darkLeds = board.frontPanelLeds;
        board.cameraLeds[kFrontPort] = {"camera:front:ir"};
        board.backlight = "panel";
        board.darkBacklight = 2;
        // Each write is recorded as path=value. A failed one also gets " !" and its errno's name,
        // so a test can see that a write was attempted even when it failed.
        sysfs.OnWrite([this](const std::string& path, const std::string& value, int error) {
            writes.push_back(path + "=" + value + (error == 0 ? "" : " !" + board::ErrnoName(error)));
        });
        // Points the process-wide log client at the fake logger's socket and keeps the former
        // path. The destructor restores that path, so later tests log where they did before.
        savedLoggerPath = LogClient::Instance().SystemLogPath(logger.Path());
    }
    ~BoardOutputsTest() override { (void)LogClient::Instance().SystemLogPath(savedLoggerPath); }

    std::string NextLogRecord() {
        // Waits up to a scaled two seconds for one record. The placeholder text makes a record
        // that never came fail the HasSubstr match readably.
        const std::optional<std::string> record = logger.Next(testsupport::Scaled(std::chrono::milliseconds(2000)));
        return record ? *record : "(nothing logged)";
    }

    std::string Value(const std::string& path) const { return tree.Read(path); }

    // Members are built in declaration order. The tree exists before sysfs takes its root and the
    // logger its socket path, and sysfs, board and availability exist before outputs is built from
    // them.
    FakeSysfs tree;
    board::Sysfs sysfs{tree.Root()};
    board::Board board;
    // Every device is present and no LED is missing. ADeviceTheBoardLacksIsRefusedAsMissing
    // changes these fields after outputs is built and expects the requests to see the change.
    board::Availability availability = {{}, true, true, true, true, {}};
    board::Outputs outputs{sysfs, board, availability};
    std::vector<std::string> writes;
    testsupport::FakeSystemLogger logger{tree.Root() + "/log.sock"};
    std::string savedLoggerPath;
};

// Each LED gets trigger=none before its brightness, so a trigger such as heartbeat stops driving
// it. The LEDs are handled in frontPanelLeds order.
TEST_F(BoardOutputsTest, LedTestLightsEveryFrontPanelLedWithoutItsTrigger) {
    EXPECT_EQ(outputs.SetDisplayMode(kFirst, kLedTest), board::status::kDone);
    EXPECT_THAT(writes, ElementsAre(kPower + "/trigger=none", kPower + "/brightness=255", kStatus + "/trigger=none",
                                    kStatus + "/brightness=255"));
}

// Status had no trigger, so it gets its saved brightness of 7 back. Power had heartbeat, so only
// its trigger is written, with no brightness. Held() being empty shows the client no longer holds
// the LEDs.
TEST_F(BoardOutputsTest, LeavingTheLedTestGivesATriggeredLedOnlyItsTriggerBack) {
    ASSERT_EQ(outputs.SetDisplayMode(kFirst, kLedTest), board::status::kDone);
    writes.clear();
    EXPECT_EQ(outputs.SetDisplayMode(kFirst, kNormal), board::status::kDone);
    // Last lit, first put back; the triggered LED's brightness is its trigger's.
    EXPECT_THAT(writes,
                ElementsAre(kStatus + "/trigger=none", kStatus + "/brightness=7", kPower + "/trigger=heartbeat"));
    EXPECT_TRUE(outputs.Held().Empty());
}

// With no brackets, the single name in the file is taken as the active trigger. Putting back
// therefore writes "timer", not the heartbeat the fixture set.
TEST_F(BoardOutputsTest, ATriggerFileWithoutBracketsIsTheNameLastWritten) {
    // A fake tree (umockdev's too) keeps just what was written.
    tree.Attribute(kPower + "/trigger", "timer");
    ASSERT_EQ(outputs.SetDisplayMode(kFirst, kLedTest), board::status::kDone);
    ASSERT_EQ(outputs.SetDisplayMode(kFirst, kNormal), board::status::kDone);
    EXPECT_EQ(Value(kPower + "/trigger"), "timer");
}

struct TriggerText {
    const char* text;
    const char* active;
};

void PrintTo(const TriggerText& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ActiveTriggerTest : public testing::TestWithParam<TriggerText> {};

TEST_P(ActiveTriggerTest, IsTheBracketedNameOrTheOnlyOne) {
    // The cases give the rule. A bracketed name wins wherever it stands. An unbracketed single
    // name is itself. Empty text, or several names with none bracketed, gives "none".
    EXPECT_EQ(board::ActiveTrigger(GetParam().text), GetParam().active);
}

INSTANTIATE_TEST_SUITE_P(Texts, ActiveTriggerTest,
                         testing::Values(TriggerText{"[none] timer heartbeat", "none"},
                                         TriggerText{"none timer [heartbeat]", "heartbeat"},
                                         TriggerText{"none [mmc0] default-on", "mmc0"},
                                         TriggerText{"heartbeat", "heartbeat"}, TriggerText{"none", "none"},
                                         TriggerText{"", "none"}, TriggerText{"none timer heartbeat", "none"}));

TEST_F(BoardOutputsTest, DarkModeDimsTheBacklightAndDarkensItsLedsUntilLeft) {
    // Entering dark mode (1) writes the backlight's dark value 2, and each dark LED gets
    // trigger=none with brightness 0. Leaving it (0) restores 400, heartbeat and 7 and releases
    // the hold.
    ASSERT_EQ(outputs.EnterDarkMode(kFirst, 1), board::status::kDone);
    EXPECT_EQ(Value(kPanel + "/brightness"), "2");
    EXPECT_EQ(Value(kPower + "/brightness"), "0");
    EXPECT_EQ(Value(kPower + "/trigger"), "none");
    EXPECT_EQ(Value(kStatus + "/brightness"), "0");
    ASSERT_EQ(outputs.EnterDarkMode(kFirst, 0), board::status::kDone);
    EXPECT_EQ(Value(kPanel + "/brightness"), "400");
    EXPECT_EQ(Value(kPower + "/trigger"), "heartbeat");
    EXPECT_EQ(Value(kStatus + "/brightness"), "7");
    EXPECT_TRUE(outputs.Held().Empty());
}

struct LevelCase {
    long maxBrightness;
    std::uint32_t level;
    const char* written;
};

void PrintTo(const LevelCase& c, std::ostream* out) { *out << "level " << c.level << " of max " << c.maxBrightness; }

class BrightnessLevelTest : public BoardOutputsTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(BrightnessLevelTest, SetsTheBacklightToItsShareOfTheMaximumRoundedHalfUp) {
    // The fixture's backlight is rebuilt with the case's maximum at brightness 0. The written
    // value is level × max / 10, rounded half up. With a maximum of 1, level 4 gives 0.4 and
    // writes "0", while level 5 gives 0.5 and writes "1".
    tree.Backlight("panel", GetParam().maxBrightness, 0);
    ASSERT_EQ(outputs.SetBrightness(kFirst, kFrontPanel, GetParam().level), board::status::kDone);
    EXPECT_EQ(Value(kPanel + "/brightness"), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Levels, BrightnessLevelTest,
                         testing::Values(LevelCase{1000, 0, "0"}, LevelCase{1000, 1, "100"},
                                         LevelCase{1000, 10, "1000"}, LevelCase{255, 1, "26"},  // 25.5
                                         LevelCase{255, 3, "77"},                               // 76.5
                                         LevelCase{255, 4, "102"}, LevelCase{255, 10, "255"},
                                         LevelCase{7, 5, "4"},  // 3.5
                                         LevelCase{7, 4, "3"},  // 2.8
                                         LevelCase{1, 4, "0"}, LevelCase{1, 5, "1"}));

TEST_F(BoardOutputsTest, CameraBrightnessDrivesThePortsLedsWithoutTrigger) {
    // The same tenths rule applies here: level 5 of this LED's maximum of 100 writes 50, after its
    // trigger is set to none.
    ASSERT_EQ(outputs.SetCameraBrightness(kFirst, kFrontPort, 5), board::status::kDone);
    EXPECT_THAT(writes, ElementsAre(kCamera + "/trigger=none", kCamera + "/brightness=50"));
}

TEST_F(BoardOutputsTest, CameraModeLightsOnlyThatPortsLeds) {
    // The LED test writes the camera LED's maximum of 100. Normal mode writes trigger none and
    // brightness 0, which is what it had before the test.
    ASSERT_EQ(outputs.SetCameraMode(kFirst, kFrontPort, kLedTest), board::status::kDone);
    EXPECT_THAT(writes, ElementsAre(kCamera + "/trigger=none", kCamera + "/brightness=100"));
    writes.clear();
    ASSERT_EQ(outputs.SetCameraMode(kFirst, kFrontPort, kNormal), board::status::kDone);
    EXPECT_THAT(writes, ElementsAre(kCamera + "/trigger=none", kCamera + "/brightness=0"));
}

TEST_F(BoardOutputsTest, ASecondClientIsRefusedWhatTheFirstHoldsAndNothingIsWritten) {
    // Dark mode holds the backlight and the front-panel LEDs. So the second client is refused with
    // kBusy, before any write, both for the backlight and for the LED test on those LEDs. The
    // camera LEDs are not held, so that request succeeds.
    ASSERT_EQ(outputs.EnterDarkMode(kFirst, 1), board::status::kDone);
    writes.clear();
    EXPECT_EQ(outputs.SetBrightness(kSecond, kFrontPanel, 5), board::status::kBusy);
    EXPECT_EQ(outputs.SetDisplayMode(kSecond, kLedTest), board::status::kBusy);
    EXPECT_EQ(outputs.EnterDarkMode(kSecond, 0), board::status::kBusy);
    EXPECT_THAT(writes, IsEmpty());
    // What the first does not hold is free.
    EXPECT_EQ(outputs.SetCameraMode(kSecond, kFrontPort, kLedTest), board::status::kDone);
}

TEST_F(BoardOutputsTest, UndoingReleasesTheChangeForAnotherClient) {
    // Leaving dark mode releases what it held, so another client can then take it.
    ASSERT_EQ(outputs.EnterDarkMode(kFirst, 1), board::status::kDone);
    ASSERT_EQ(outputs.EnterDarkMode(kFirst, 0), board::status::kDone);
    EXPECT_EQ(outputs.EnterDarkMode(kSecond, 1), board::status::kDone);
}

TEST_F(BoardOutputsTest, ABrightnessThatWritesTheSavedValueReleasesTheBacklight) {
    // Level 4 writes 400, which equals the saved value. The change is then no longer a change, the
    // hold is dropped, and the second client may set the level.
    ASSERT_EQ(outputs.SetBrightness(kFirst, kFrontPanel, 7), board::status::kDone);
    EXPECT_EQ(outputs.SetBrightness(kSecond, kFrontPanel, 5), board::status::kBusy);
    ASSERT_EQ(outputs.SetBrightness(kFirst, kFrontPanel, 4), board::status::kDone);  // 400, as found
    EXPECT_TRUE(outputs.Held().Empty());
    EXPECT_EQ(outputs.SetBrightness(kSecond, kFrontPanel, 5), board::status::kDone);
}

TEST_F(BoardOutputsTest, AClosedConnectionsChangesArePutBackNewestFirst) {
    // PutBack undoes the newest change first, so the camera LED is restored before the backlight.
    // The second client's port-1 request was refused and holds nothing, and its camera writes do
    // not appear.
    ASSERT_EQ(outputs.SetBrightness(kFirst, kFrontPanel, 9), board::status::kDone);
    ASSERT_EQ(outputs.SetCameraMode(kFirst, kFrontPort, kLedTest), board::status::kDone);
    ASSERT_EQ(outputs.SetCameraMode(kSecond, 1, kLedTest), board::status::kNoDevice);
    writes.clear();
    outputs.PutBack(kFirst);
    EXPECT_THAT(writes, ElementsAre(kCamera + "/trigger=none", kCamera + "/brightness=0", kPanel + "/brightness=400"));
    EXPECT_TRUE(outputs.Held().Empty());
}

TEST_F(BoardOutputsTest, AClosedConnectionLeavesOtherClientsChangesAlone) {
    // Only the second client's camera change is undone. The backlight keeps the first client's
    // 900.
    ASSERT_EQ(outputs.SetBrightness(kFirst, kFrontPanel, 9), board::status::kDone);
    ASSERT_EQ(outputs.SetCameraMode(kSecond, kFrontPort, kLedTest), board::status::kDone);
    writes.clear();
    outputs.PutBack(kSecond);
    EXPECT_THAT(writes, ElementsAre(kCamera + "/trigger=none", kCamera + "/brightness=0"));
    EXPECT_EQ(Value(kPanel + "/brightness"), "900");
}

TEST_F(BoardOutputsTest, StoppingPutsBackWhatEveryClientHolds) {
    // The first client holds the backlight and the second the front LEDs. Both are restored and
    // nothing stays held.
    ASSERT_EQ(outputs.SetBrightness(kFirst, kFrontPanel, 9), board::status::kDone);
    ASSERT_EQ(outputs.SetDisplayMode(kSecond, kLedTest), board::status::kDone);
    outputs.PutEverythingBack();
    EXPECT_EQ(Value(kPanel + "/brightness"), "400");
    EXPECT_EQ(Value(kPower + "/trigger"), "heartbeat");
    EXPECT_EQ(Value(kStatus + "/brightness"), "7");
    EXPECT_TRUE(outputs.Held().Empty());
}

TEST_F(BoardOutputsTest, AStateThatCannotBeSavedRefusesTheRequestBeforeAnyWrite) {
    // The saved state of every LED the request touches is read before anything is written. One
    // unreadable file (a directory in the fake tree) refuses the whole request with kDeviceError.
    // It leaves no writes and no hold, and the read error is logged with its system error text.
    tree.Unusable(kStatus + "/brightness");
    EXPECT_EQ(outputs.SetDisplayMode(kFirst, kLedTest), board::status::kDeviceError);
    EXPECT_THAT(writes, IsEmpty());
    EXPECT_TRUE(outputs.Held().Empty());
    EXPECT_THAT(NextLogRecord(), HasSubstr("cannot read " + kStatus + "/brightness: Is a directory"));
}

TEST_F(BoardOutputsTest, AFailedWriteRefusesTheRequestAndIsRecordedWithItsError) {
    // The first request saves 400 and writes 900. The second reaches its write, 3 × 100 = 300,
    // which fails. The attempt is recorded with EISDIR and logged.
    ASSERT_EQ(outputs.SetBrightness(kFirst, kFrontPanel, 9), board::status::kDone);
    tree.Unusable(kPanel + "/brightness");
    EXPECT_EQ(outputs.SetBrightness(kFirst, kFrontPanel, 3), board::status::kDeviceError);
    EXPECT_EQ(writes.back(), kPanel + "/brightness=300 !EISDIR");
    EXPECT_THAT(NextLogRecord(), HasSubstr("cannot write " + kPanel + "/brightness: Is a directory"));
}

TEST_F(BoardOutputsTest, AFailedPutBackStillPutsBackTheRestAndReleasesAll) {
    // The status LED's put-back fails, and the request returns kDeviceError. Power still gets its
    // heartbeat trigger back, and every hold is released.
    ASSERT_EQ(outputs.SetDisplayMode(kFirst, kLedTest), board::status::kDone);
    tree.Unusable(kStatus + "/brightness");
    EXPECT_EQ(outputs.SetDisplayMode(kFirst, kNormal), board::status::kDeviceError);
    EXPECT_EQ(Value(kPower + "/trigger"), "heartbeat");
    EXPECT_TRUE(outputs.Held().Empty());
}

TEST_F(BoardOutputsTest, ADeviceTheBoardLacksIsRefusedAsMissing) {
    // A request that needs an absent LED, or the absent backlight, gets kNoDevice. The camera LEDs
    // are still present, so port 0 succeeds. Port 2 is in range but has no LEDs named for it, so
    // it is refused as having no device.
    availability.missingLeds.insert("panel:amber:status");
    availability.backlight = false;
    EXPECT_EQ(outputs.SetDisplayMode(kFirst, kLedTest), board::status::kNoDevice);
    EXPECT_EQ(outputs.SetBrightness(kFirst, kFrontPanel, 5), board::status::kNoDevice);
    EXPECT_EQ(outputs.SetCameraMode(kFirst, kFrontPort, kLedTest), board::status::kDone);
    EXPECT_EQ(outputs.SetCameraMode(kFirst, 2, kLedTest), board::status::kNoDevice);  // no LEDs named for it
}

// The request is a plain function pointer. Captureless lambdas convert to it, so each case can
// carry its own call.
struct BadArguments {
    const char* what;
    int (*request)(board::Outputs&);
};

void PrintTo(const BadArguments& c, std::ostream* out) { *out << c.what; }

class BoardOutputsArgumentTest : public BoardOutputsTest, public testing::WithParamInterface<BadArguments> {};

TEST_P(BoardOutputsArgumentTest, AreRefusedAsInvalidWithoutAWrite) {
    // kInvalid with no writes shows the argument checks run before anything is saved or written.
    EXPECT_EQ(GetParam().request(outputs), board::status::kInvalid);
    EXPECT_THAT(writes, IsEmpty());
}

// The cases cover display mode 5, camera port 4, camera mode 1, dark mode 2, level 11 (past the
// top level 10), item 0 and camera level 11.
INSTANTIATE_TEST_SUITE_P(
    Requests, BoardOutputsArgumentTest,
    testing::Values(BadArguments{"DisplayMode5", [](board::Outputs& o) { return o.SetDisplayMode(kFirst, 5); }},
                    BadArguments{"CameraPort4", [](board::Outputs& o) { return o.SetCameraMode(kFirst, 4, kLedTest); }},
                    BadArguments{"CameraMode1", [](board::Outputs& o) { return o.SetCameraMode(kFirst, 0, 1); }},
                    BadArguments{"DarkMode2", [](board::Outputs& o) { return o.EnterDarkMode(kFirst, 2); }},
                    BadArguments{"Level11", [](board::Outputs& o) { return o.SetBrightness(kFirst, kFrontPanel, 11); }},
                    BadArguments{"Item0", [](board::Outputs& o) { return o.SetBrightness(kFirst, 0, 5); }},
                    BadArguments{"CameraLevel11",
                                 [](board::Outputs& o) { return o.SetCameraBrightness(kFirst, 0, 11); }}),
    [](const testing::TestParamInfo<BadArguments>& info) { return std::string(info.param.what); });

}  // namespace
