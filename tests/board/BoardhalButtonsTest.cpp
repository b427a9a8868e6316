// DiagnosticsCli -f and -c against boardhal reading the simulated board's
// input devices (a panel of buttons found by its driver's name, a camera
// keypad found by udev's link): the presses of the table the simulator's
// tests play print the same lines; the diagnostic mode grabs the panel and
// is one client's at a time; a burst the kernel dropped is resynchronised;
// a device that goes comes back.
#include <linux/input.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Items.h"
#include "MonitorRun.h"
#include "PressTable.h"
#include "Protocol.h"
#include "RawClient.h"
#include "SimulatedBoard.h"

using namespace testsupport;

namespace {

constexpr int kBusy = 16;

const std::string kGrab = "grab";
const std::string kRelease = "release";

std::string UserInputHal(const BoardTestbed& board) { return board.RuntimeDir() + "/UserInputHal"; }

// The status of one request on `client`; -1 when no reply came.
int Ask(RawClient& client, wire::Op op, const std::vector<std::uint32_t>& args) {
    static std::uint32_t sequence = 0;
    int status = -1;
    if (!client.Request(op, ++sequence, args) || !client.ReadStatus(Scaled(milliseconds(5000)), status)) return -1;
    return status;
}

// Plays the presses on the devices whose buttons they are.
bool PlayPresses(BoardTestbed& board, const std::vector<Press>& presses) {
    for (const BoardInput* device : {&PanelKeys(), &CameraKeys()}) {
        const std::vector<InputEventAt> events = EventsOn(*device, presses);
        if (!events.empty() && !board.Play(device->node, events)) return false;
    }
    return true;
}

// A press of Menu held 42 ms, and what -f prints for it.
const std::vector<Press> kMenuPress = {{0, nullptr, "Menu", false}, {42, nullptr, "Menu", true}};
const std::string kMenuLines =
    "Button(Menu), fromHardware(YES), State(Down)\nButton(Menu), fromHardware(YES), State(Up), ticks(42)\n";

// ---- the presses of the shared table ------------------------------------

class BoardButtons : public ::testing::TestWithParam<PressCase> {};

TEST_P(BoardButtons, PrintTheLinesTheSimulatorsPrintWhileThePanelIsGrabbed) {
    const PressCase& c = GetParam();
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    auto cli = board.StartMonitor(c.option);
    ASSERT_TRUE(cli);
    EXPECT_EQ(std::vector<bool>{true}, board.Grabs(PanelKeys().node)) << "the diagnostic mode grabs the panel";
    ASSERT_TRUE(PlayPresses(board, c.presses));
    EXPECT_TRUE(cli->WaitForStdout(c.lines, Scaled(milliseconds(10000)))) << cli->Stdout();
    ASSERT_TRUE(Interrupt(*cli));
    EXPECT_EQ(EnablingLine() + c.lines + DisablingLine(), cli->Stdout());
    EXPECT_EQ("", cli->Stderr());
    EXPECT_EQ(0, cli->ExitStatus());
    EXPECT_EQ((std::vector<bool>{true, false}), board.Grabs(PanelKeys().node));
    EXPECT_EQ(std::vector<bool>{}, board.Grabs(CameraKeys().node)) << "the keypad has no front-panel button";
    EXPECT_EQ((std::vector<std::string>{kGrab, kRelease}), ValuesWritten(board.Writes(), PanelKeys().node));
}

INSTANTIATE_TEST_SUITE_P(Board, BoardButtons, ::testing::ValuesIn(PressCases()),
                         [](const ::testing::TestParamInfo<PressCase>& info) { return std::string(info.param.name); });

// ---- the diagnostic mode, leased ----------------------------------------

TEST(BoardDiagnosticMode, KillingTheToolReleasesThePanel) {
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    auto cli = board.StartMonitor("-f");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(board.Grabbed(PanelKeys().node));
    ASSERT_TRUE(cli->Signal(SIGKILL));
    ASSERT_TRUE(cli->Wait(Scaled(milliseconds(10000))));
    EXPECT_TRUE(Eventually([&] { return !board.Grabbed(PanelKeys().node); }, Scaled(milliseconds(10000))));
    EXPECT_EQ((std::vector<bool>{true, false}), board.Grabs(PanelKeys().node));
    // The record's line follows the release: nothing else tells when it is written.
    const std::vector<std::string> recorded{kGrab, kRelease};
    EXPECT_TRUE(Eventually([&] { return ValuesWritten(board.Writes(), PanelKeys().node) == recorded; },
                           Scaled(milliseconds(10000))))
        << testing::PrintToString(ValuesWritten(board.Writes(), PanelKeys().node));
}

// The tool's own run lock keeps a second DiagnosticsCli from asking at all:
// another program asks here.
TEST(BoardDiagnosticMode, AnotherClientIsRefusedItWhileTheToolHoldsItAndGetsItAfter) {
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    auto cli = board.StartMonitor("-f");
    ASSERT_TRUE(cli);
    RawClient other(UserInputHal(board));
    ASSERT_TRUE(other.Connected());
    EXPECT_EQ(kBusy, Ask(other, wire::Op::EnableDiagMode, {}));
    EXPECT_EQ(kBusy, Ask(other, wire::Op::DisableDiagMode, {}));
    EXPECT_TRUE(board.Grabbed(PanelKeys().node));
    ASSERT_TRUE(Interrupt(*cli));
    EXPECT_EQ(0, cli->ExitStatus()) << cli->Stderr();
    EXPECT_EQ(0, Ask(other, wire::Op::EnableDiagMode, {}));
    other.Close();
    EXPECT_TRUE(Eventually([&] { return board.Grabs(PanelKeys().node).size() == 4; }, Scaled(milliseconds(10000))));
    EXPECT_EQ((std::vector<bool>{true, false, true, false}), board.Grabs(PanelKeys().node));
}

// Button events go to every subscriber, whoever holds the mode.
TEST(BoardDiagnosticMode, TheToolRefusedItStillReportsThePressesAndFailsTheRun) {
    BoardTestbed board;
    board.ExpectErrorsInLog();  // the tool's: its entry was refused
    ASSERT_TRUE(board.Start());
    RawClient holder(UserInputHal(board));
    ASSERT_TRUE(holder.Connected());
    ASSERT_EQ(0, Ask(holder, wire::Op::EnableDiagMode, {}));
    auto cli = board.StartMonitor("-f");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(PlayPresses(board, kMenuPress));
    EXPECT_TRUE(cli->WaitForStdout(kMenuLines, Scaled(milliseconds(10000)))) << cli->Stdout();
    ASSERT_TRUE(Interrupt(*cli));
    EXPECT_EQ(EnablingLine() + kMenuLines + DisablingLine(), cli->Stdout());
    EXPECT_EQ("EnableFrontPanelDiasnostics: EnableDiagMode refused with status 16\n", cli->Stderr());
    EXPECT_EQ(1, cli->ExitStatus());
    EXPECT_EQ(std::vector<bool>{true}, board.Grabs(PanelKeys().node)) << "the holder's grab stays";
}

TEST(BoardDiagnosticMode, PressesArePublishedWhileItIsOff) {
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    RawClient subscriber(UserInputHal(board));
    ASSERT_TRUE(subscriber.Connected());
    const protocol::Topic topic = protocol::kFrontPanelInput;
    ASSERT_EQ(0, Ask(subscriber, wire::Op::Subscribe, {topic.group, topic.itemId}));
    ASSERT_TRUE(PlayPresses(board, kMenuPress));
    std::vector<FrontPanelInputItem> received(2);
    for (FrontPanelInputItem& item : received) {
        std::vector<unsigned char> payload;
        ASSERT_TRUE(subscriber.ReadEvent(Scaled(milliseconds(10000)), payload));
        ASSERT_EQ(payload.size(), item.WireSize());
        ASSERT_EQ(0, item.Decode(payload.data()));
    }
    EXPECT_EQ(FrontPanelInputItem::e_ButtonMenu, received[0].button);
    EXPECT_FALSE(received[0].state) << "down";
    EXPECT_TRUE(received[0].fromHardware);
    EXPECT_EQ(FrontPanelInputItem::e_ButtonMenu, received[1].button);
    EXPECT_TRUE(received[1].state) << "up";
    EXPECT_EQ(42u, received[1].ticks.Value());
    EXPECT_EQ(std::vector<bool>{}, board.Grabs(PanelKeys().node));
}

// ---- events the kernel dropped ------------------------------------------

// Menu is pressed; then the kernel drops what it had queued (Menu's release
// and Power's press among it) and tears the frame; the panel then says
// Select is down. Menu is released and Select pressed as of the frame that
// ends the loss, 300 ms in; Select's own release comes 100 ms later.
TEST(BoardDroppedEvents, AreResynchronisedFromTheKeysThePanelHolds) {
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    board.HoldKeys(PanelKeys().node, {KEY_ENTER});  // after boardhal opened it: what it holds after the loss
    auto cli = board.StartMonitor("-f");
    ASSERT_TRUE(cli);
    std::vector<InputEventAt> events = KeyFrame(0, KEY_MENU, true);
    for (const InputEventAt& event : std::vector<InputEventAt>{{100, EV_SYN, SYN_DROPPED, 0},
                                                               {150, EV_KEY, KEY_MENU, 0},
                                                               {150, EV_KEY, KEY_POWER, 1},
                                                               {300, EV_SYN, SYN_REPORT, 0}}) {
        events.push_back(event);
    }
    for (const InputEventAt& event : KeyFrame(400, KEY_ENTER, false)) events.push_back(event);
    ASSERT_TRUE(board.Play(PanelKeys().node, events));
    const std::string lines =
        "Button(Menu), fromHardware(YES), State(Down)\n"
        "Button(Menu), fromHardware(YES), State(Up), ticks(300)\n"
        "Button(Select), fromHardware(YES), State(Down)\n"
        "Button(Select), fromHardware(YES), State(Up), ticks(100)\n";
    EXPECT_TRUE(cli->WaitForStdout(lines, Scaled(milliseconds(10000)))) << cli->Stdout();
    ASSERT_TRUE(Interrupt(*cli));
    EXPECT_EQ(EnablingLine() + lines + DisablingLine(), cli->Stdout());
    EXPECT_EQ(0, cli->ExitStatus());
    EXPECT_TRUE(board.WaitForLog("input gpio-keys: /dev/input/event0: the kernel dropped events")) << board.Log();
}

// ---- devices that go and come back --------------------------------------

struct ComebackCase {
    const char* name;
    const BoardInput& device;
    const char* description;  // tests/board/NAME.umockdev
    bool readFailsFirst;      // the kernel fails its reads before its node goes
    const char* option;
    std::string gone;    // what boardhal logs when it goes
    std::string opened;  // and when it is back, as /dev/input/event7
    Press press;         // on the device come back
    std::string line;
};

void PrintTo(const ComebackCase& c, std::ostream* os) { *os << c.name; }

class BoardDeviceComeback : public ::testing::TestWithParam<ComebackCase> {};

TEST_P(BoardDeviceComeback, IsLoggedGoneAndBackAndItsPressesAreReportedAgain) {
    const ComebackCase& c = GetParam();
    const std::string newNode = "/dev/input/event7";
    BoardTestbed board;
    ASSERT_TRUE(board.Start());
    auto cli = board.StartMonitor(c.option);
    ASSERT_TRUE(cli);
    if (c.readFailsFirst) {
        board.FailReads(c.device.node);
        ASSERT_TRUE(board.Send(c.device.node, KeyFrame(0, KEY_A, true)));  // wakes boardhal to read
        EXPECT_TRUE(board.WaitForLog(c.gone)) << board.Log();
    }
    ASSERT_TRUE(board.Unplug(c.device.node, c.device.sysPath));
    EXPECT_TRUE(board.WaitForLog(c.gone)) << board.Log();
    ASSERT_TRUE(board.Plug(DescriptionAs(c.description, c.device, newNode)));
    EXPECT_TRUE(board.WaitForLog(c.opened)) << board.Log();
    ASSERT_TRUE(board.Play(newNode, KeyFrame(0, KeyOf(c.press), true)));
    EXPECT_TRUE(cli->WaitForStdout(c.line, Scaled(milliseconds(10000)))) << cli->Stdout();
    ASSERT_TRUE(Interrupt(*cli));
    EXPECT_EQ(EnablingLine() + c.line + DisablingLine(), cli->Stdout());
    EXPECT_EQ(0, cli->ExitStatus()) << cli->Stderr();
    if (&c.device == &PanelKeys()) {
        EXPECT_EQ((std::vector<bool>{true, false}), board.Grabs(newNode)) << "grabbed again while the mode is on";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Board, BoardDeviceComeback,
    ::testing::Values(ComebackCase{"PanelFoundByName", PanelKeys(), "panel-keys", false, "-f",
                                   "input gpio-keys: /dev/input/event0 gone (removed)",
                                   "input gpio-keys: /dev/input/event7 opened", Press{0, nullptr, "Back", false},
                                   "Button(Back), fromHardware(YES), State(Down)\n"},
                      ComebackCase{"PanelWhoseReadsFail", PanelKeys(), "panel-keys", true, "-f",
                                   "input gpio-keys: /dev/input/event0 gone (No such device)",
                                   "input gpio-keys: /dev/input/event7 opened", Press{0, nullptr, "Back", false},
                                   "Button(Back), fromHardware(YES), State(Down)\n"},
                      ComebackCase{"KeypadFoundByItsLink", CameraKeys(), "camera-keys", false, "-c",
                                   "input /dev/input/by-path/platform-camera-keys-event: "
                                   "/dev/input/by-path/platform-camera-keys-event gone (removed)",
                                   "input /dev/input/by-path/platform-camera-keys-event: "
                                   "/dev/input/by-path/platform-camera-keys-event opened",
                                   Press{0, "Right", "Pair", false}, "Camera(Right), Button(Pair), State(Down)\n"}),
    [](const ::testing::TestParamInfo<ComebackCase>& info) { return std::string(info.param.name); });

// A board whose input devices are not there yet: no /dev/input at all.
TEST(BoardDeviceComeback, ADeviceMissingAtStartIsReportedAndOpenedWhenItComes) {
    std::vector<std::string> devices;
    for (const std::string& device : AllBoardDevices()) {
        if (device != "panel-keys" && device != "camera-keys") devices.push_back(device);
    }
    BoardTestbed board(devices);
    ASSERT_TRUE(board.MakeDevDirectory());
    ASSERT_TRUE(board.Start());
    EXPECT_EQ(
        "boardhal: /dev/input/by-path/platform-camera-keys-event: not found "
        "(/dev/input/by-path/platform-camera-keys-event)\n"
        "boardhal: gpio-keys: not found (/dev/input)\n",
        board.Service().Stderr());
    auto cli = board.StartMonitor("-f");
    ASSERT_TRUE(cli);
    ASSERT_TRUE(board.Plug(ReadFile(support::BoardTestFile("panel-keys.umockdev"))));
    EXPECT_TRUE(board.WaitForLog("input gpio-keys: /dev/input/event0 opened")) << board.Log();
    ASSERT_TRUE(PlayPresses(board, kMenuPress));
    EXPECT_TRUE(cli->WaitForStdout(kMenuLines, Scaled(milliseconds(10000)))) << cli->Stdout();
    ASSERT_TRUE(Interrupt(*cli));
    EXPECT_EQ(EnablingLine() + kMenuLines + DisablingLine(), cli->Stdout());
    EXPECT_EQ((std::vector<bool>{true, false}), board.Grabs(PanelKeys().node)) << "grabbed as it came";
}

// ---- the probe ----------------------------------------------------------

TEST(BoardProbe, ListsTheInputDevicesKeysAndLinksAndOffersThePanelsButtons) {
    BoardTestbed board;
    const RunResult probe = board.RunService({"--probe"});
    ASSERT_TRUE(probe.finished);
    EXPECT_EQ(0, probe.status) << probe.err;
    EXPECT_NE(std::string::npos,
              probe.out.find("#   event0 \"gpio-keys\"  keys KEY_ENTER (28) KEY_UP (103) KEY_DOWN (108) "
                             "KEY_POWER (116) KEY_MENU (139) KEY_BACK (158)\n"
                             "#     /dev/input/by-path/platform-gpio-keys-event\n"))
        << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("[buttons.event0]  # \"gpio-keys\"\nname = \"gpio-keys\"\n"
                                                "power = \"KEY_POWER\"\nmenu = \"KEY_MENU\"\nup = \"KEY_UP\"\n"
                                                "down = \"KEY_DOWN\"\nselect = \"KEY_ENTER\"\nback = \"KEY_BACK\"\n"))
        << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("# [buttons.event1]  # \"camera-keys\"\n")) << probe.out;
}

}  // namespace
