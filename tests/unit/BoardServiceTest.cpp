// boardhal's services on a fake board, through the platform's own client
// endpoints: the statuses its replies carry, the voltage events, the log
// level, and changes put back when their client's connection closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BoardFile.h"
#include "BoardService.h"
#include "ChildProcess.h"
#include "Devices.h"
#include "FakeSysfs.h"
#include "FakeSystemLogger.h"
#include "HalClients.h"
#include "Items.h"
#include "LogClient.h"
#include "Protocol.h"
#include "ServiceHost.h"
#include "SimulatedDevice.h"
#include "Status.h"
#include "Sysfs.h"
#include "VivuIpc.h"

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::FakeSysfs;

namespace {

using Clock = std::chrono::steady_clock;

// The group and item that voltage events carry, taken from the protocol's definition so that
// Subscribe matches what the service publishes.
constexpr unsigned kVoltageGroup = protocol::kVoltageStatus.group;
constexpr unsigned kVoltageItem = protocol::kVoltageStatus.itemId;
// The fixture's backlight starts at 400, and dark mode writes 0 here.
const std::string kBacklight = "/sys/class/backlight/panel/brightness";

// `item` is the decode target for each event; `received` keeps every (car, coin) pair in arrival
// order.
struct Voltages {
    VoltageStatusItem item;
    std::vector<std::pair<unsigned, unsigned>> received;
};

// Subscription callback. context is the Voltages passed to Subscribe; each dispatched event is
// decoded into item and its pair appended.
void CollectVoltage(VivuIpc* ipc, void* context) {
    auto* voltages = static_cast<Voltages*>(context);
    voltages->item.DecodeMsg(ipc->CurrentMessage());
    voltages->received.emplace_back(voltages->item.carVoltage, voltages->item.coinVoltage);
}

// boardhal's services on a thread of this process, over a board with a
// front-panel LED, a backlight, a car voltage on an ADC, a coin cell as a
// power supply and an accelerometer at rest.
class BoardServiceTest : public testing::Test {
protected:
    // The car reads 1260 raw × 1.0 = 1260 mV, which is 1.26 V, and the board file's 10.0 makes it
    // 12.6 V, or 126 tenths. The coin reads 3050000 µV, which is 3.05 V, or 305 hundredths.
    BoardServiceTest() {
        tree.Led("panel:green:power", 255, 0, "[none] heartbeat");
        tree.Backlight("panel", 1000, 400);
        tree.Attribute("/sys/bus/iio/devices/iio:device0/in_voltage0_raw", "1260\n");
        tree.Attribute("/sys/bus/iio/devices/iio:device0/in_voltage0_scale", "1.0\n");
        tree.Attribute("/sys/class/power_supply/coin/voltage_now", "3050000\n");
        for (const char* axis : {"x", "y", "z"}) {
            tree.Attribute(std::string("/sys/bus/iio/devices/iio:device1/in_accel_") + axis + "_raw",
                           axis[0] == 'z' ? "981\n" : "0\n");
        }
        tree.Attribute("/sys/bus/iio/devices/iio:device1/in_accel_scale", "0.01\n");
        board.frontPanelLeds = {"panel:green:power"};
        board.darkLeds = board.frontPanelLeds;
        board.backlight = "panel";
        board.car = board::VoltageChannel{board::VoltageKind::Iio, "iio:device0", 0, 10.0, {}, {}};
        board.coin = board::VoltageChannel{board::VoltageKind::PowerSupply, "coin", 0, 1.0, {}, {}};
        // Voltage events every 50 ms keep the event tests short.
        board.voltagePeriodMs = 50;
        board.accelerometer = board::Accelerometer{"iio:device1", 0.1, std::nullopt, std::nullopt};
        // Run after the tree is filled, so SetUp can assert that nothing was found missing.
        availability = board::FindDevices(sysfs, board);
        testsupport::SetEnv("VIVU_RUNTIME_DIR", runtimeDir);
        // Points the process-wide log client at the fake logger and keeps the old path so the
        // destructor can restore it.
        savedLoggerPath = LogClient::Instance().SystemLogPath(logger.Path());
    }
    ~BoardServiceTest() override { (void)LogClient::Instance().SystemLogPath(savedLoggerPath); }

    void SetUp() override {
        // A missing device here would make later statuses like kNoDevice misleading, so the test
        // stops at once.
        ASSERT_THAT(availability.report, ElementsAre());
        std::string error;
        ASSERT_TRUE(host.Open(error)) << error;
        // The service loop runs on its own thread with the fixture's mutex held and handed to Run.
        // Value and TearDown take the same mutex.
        thread = std::thread([this] {
            std::unique_lock<std::mutex> held(lock);
            (void)host.Run(&held);
        });
    }

    // Quit and Wake are given under the lock. The join comes after the guard's scope ends, so the
    // loop thread can take the lock back and leave Run. Close comes only after the thread has
    // ended.
    void TearDown() override {
        {
            std::lock_guard<std::mutex> held(lock);
            host.Quit();
            host.Wake();
        }
        if (thread.joinable()) thread.join();
        host.Close();
    }

    // Each endpoint is a separate client connection. Returning it as a unique_ptr lets a test
    // destroy it, which the tests treat as the client's connection closing.
    std::unique_ptr<VivuIpc> Endpoint(const std::string& name) {
        auto endpoint = std::make_unique<VivuIpc>(name);
        EXPECT_EQ(0, endpoint->Init());
        return endpoint;
    }

    // What the fake tree holds now, read under the loop's lock so that no
    // request is half done.
    std::string Value(const std::string& path) {
        std::lock_guard<std::mutex> held(lock);
        return tree.Read(path);
    }

    // Waits (at most five seconds) until `predicate` holds.
    bool Eventually(const std::function<bool()>& predicate) {
        // Polls every 10 ms until the deadline, and checks the predicate one more time before
        // giving up.
        const auto deadline = Clock::now() + 5s;
        while (!predicate()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Declaration order matters. scratch comes before runtimeDir and logger, which use its path.
    // tree comes before sysfs, and host before service. host and service are built before the
    // constructor body fills board and availability.
    testsupport::TempDir scratch;
    std::string runtimeDir = scratch.Path() + "/run";
    FakeSysfs tree;
    board::Sysfs sysfs{tree.Root()};
    board::Board board;
    board::Availability availability;
    ipc::ServiceHost host{"boardhal", runtimeDir, board::BoardService::ServiceNames()};
    board::BoardService service{host, sysfs, board, availability};
    std::mutex lock;
    std::thread thread;
    testsupport::FakeSystemLogger logger{scratch.Path() + "/log.sock"};
    std::string savedLoggerPath;
};

// The board has no camera LEDs, so a camera mode is kNoDevice. Brightness level 11 is out of range
// and so invalid. AccelHal does not handle GetVoltages, and SetDisplayMode without its argument is
// invalid.
TEST_F(BoardServiceTest, RepliesCarryEachOperationsStatus) {
    auto endpoint = Endpoint("BoardTest");
    UserInputHalClient userInput(*endpoint);
    AccelHalClient accel(*endpoint);
    EXPECT_EQ(board::status::kDone, userInput.SetDisplayMode(RemoteMessage::e_RemoteModeLedTest));
    EXPECT_EQ(board::status::kDone, userInput.SetDisplayMode(RemoteMessage::e_RemoteModeNormal));
    EXPECT_EQ(board::status::kNoDevice, userInput.SetCameraMode(e_CameraPortRear, RemoteMessage::e_RemoteModeLedTest));
    EXPECT_EQ(board::status::kInvalid, userInput.SetBrightness(FrontPanelBrightnessItem::e_BrightnessFrontPanel,
                                                               static_cast<e_BrightnessLevel>(11)));
    EXPECT_EQ(board::status::kDone, userInput.EnableDiagMode());
    EXPECT_EQ(board::status::kDone, userInput.DisableDiagMode());
    EXPECT_EQ(board::status::kDone, accel.DoDiagnostics());
    EXPECT_EQ(board::status::kUnsupported, endpoint->Request("AccelHal", wire::Op::GetVoltages, {}).Code());
    EXPECT_EQ(board::status::kInvalid, endpoint->Request("UserInputHal", wire::Op::SetDisplayMode, {}).Code());
}

// Dark mode sets the backlight to 0, and a second client is refused with kBusy while the first
// holds it. When the first connection closes, the service restores 400 and the second may then
// take dark mode.
TEST_F(BoardServiceTest, AnotherEndpointIsRefusedWhatTheFirstHoldsUntilItsConnectionCloses) {
    auto first = Endpoint("BoardTestFirst");
    auto second = Endpoint("BoardTestSecond");
    UserInputHalClient firstInput(*first);
    UserInputHalClient secondInput(*second);
    ASSERT_EQ(board::status::kDone, firstInput.EnterDarkMode(true));
    EXPECT_EQ("0", Value(kBacklight));
    EXPECT_EQ(board::status::kBusy, secondInput.EnterDarkMode(true));
    first.reset();  // as a tool killed mid-hold
    EXPECT_TRUE(Eventually([&] { return Value(kBacklight) == "400"; })) << Value(kBacklight);
    EXPECT_EQ(board::status::kDone, secondInput.EnterDarkMode(true));
}

// Asking again as the holder succeeds. Any other client is busy, even for DisableDiagMode. The
// mode passes to the second client after the first leaves, and back to the first once the second's
// connection closes.
TEST_F(BoardServiceTest, TheDiagnosticModeIsOneClientsUntilItLeavesItOrItsConnectionCloses) {
    auto first = Endpoint("BoardTestFirst");
    auto second = Endpoint("BoardTestSecond");
    UserInputHalClient firstInput(*first);
    UserInputHalClient secondInput(*second);
    ASSERT_EQ(board::status::kDone, firstInput.EnableDiagMode());
    EXPECT_EQ(board::status::kDone, firstInput.EnableDiagMode()) << "the holder asking again";
    EXPECT_EQ(board::status::kBusy, secondInput.EnableDiagMode());
    EXPECT_EQ(board::status::kBusy, secondInput.DisableDiagMode());
    ASSERT_EQ(board::status::kDone, firstInput.DisableDiagMode());
    ASSERT_EQ(board::status::kDone, secondInput.EnableDiagMode());
    EXPECT_EQ(board::status::kBusy, firstInput.EnableDiagMode());
    second.reset();  // as a tool killed while monitoring
    EXPECT_TRUE(Eventually([&] { return firstInput.EnableDiagMode() == board::status::kDone; }));
}

TEST_F(BoardServiceTest, GetVoltagesAnswersInTheWiresUnitsAndAnEventFollows) {
    auto endpoint = Endpoint("BoardTest");
    Voltages voltages;
    // Subscribing before the request ensures the event sent after the reply is not missed.
    ASSERT_EQ(0,
              endpoint->Subscribe("PowerHal", kVoltageGroup, kVoltageItem, voltages.item, CollectVoltage, &voltages));
    std::vector<std::uint32_t> outputs;
    ASSERT_EQ(board::status::kDone, endpoint->Request("PowerHal", wire::Op::GetVoltages, {}, &outputs).Code());
    EXPECT_THAT(outputs, ElementsAre(126u, 305u));  // 1.26 V x 10 in tenths, 3.05 V in hundredths
    // Waits up to 2000 for one message to be dispatched to CollectVoltage.
    ASSERT_EQ(protocol::receive::kDispatched, endpoint->Receive(2000, 0, VivuIpc::emptyString, nullptr));
    ASSERT_FALSE(voltages.received.empty());
    EXPECT_EQ(voltages.received.front(), std::make_pair(126u, 305u));
}

TEST_F(BoardServiceTest, AnUnreadableChannelRefusesGetVoltagesAsADeviceError) {
    // Only the coin file is broken; the car channel alone still cannot make the request succeed.
    tree.Unusable("/sys/class/power_supply/coin/voltage_now");
    auto endpoint = Endpoint("BoardTest");
    PowerHalClient power(*endpoint);
    unsigned short car = 0;
    unsigned short coin = 0;
    EXPECT_EQ(board::status::kDeviceError, power.GetVoltages(car, coin));
    // The service logs the read fault through the system logger, so the record names the file and
    // errno text.
    const std::optional<std::string> record = logger.Next(testsupport::Scaled(2000ms));
    EXPECT_THAT(record.value_or("(nothing logged)"),
                HasSubstr("cannot read /sys/class/power_supply/coin/voltage_now: Is a directory"));
}

// Each endpoint subscribes in turn and is destroyed at the end of its iteration. The second pass
// proves the periodic events resume after the last subscriber has left. At 50 ms, three events
// take about 150 ms.
TEST_F(BoardServiceTest, VoltageEventsComeEachPeriodToEverySubscriberAndAgainAfterTheLastLeft) {
    for (const char* name : {"BoardTestEarly", "BoardTestLate"}) {
        auto endpoint = Endpoint(name);
        Voltages voltages;
        ASSERT_EQ(
            0, endpoint->Subscribe("PowerHal", kVoltageGroup, kVoltageItem, voltages.item, CollectVoltage, &voltages));
        const auto deadline = Clock::now() + 5s;
        // Stops at three events, so the check below fails only if fewer than three came within
        // five seconds.
        while (voltages.received.size() < 3 && Clock::now() < deadline) {
            (void)endpoint->Receive(100, 0, VivuIpc::emptyString, nullptr);
        }
        EXPECT_EQ(voltages.received.size(), 3u) << name;
    }
}

TEST_F(BoardServiceTest, SetLogLevelSetsTheServicesOwnMask) {
    const unsigned saved = LogClient::Instance().Level();
    auto endpoint = Endpoint("BoardTest");
    // 0x37 is sent as the request's single argument; the service must apply it to its own
    // LogClient level.
    EXPECT_EQ(board::status::kDone, endpoint->Request("SystemManager", wire::Op::SetLogLevel, {0x37}).Code());
    EXPECT_EQ(LogClient::Instance().Level(), 0x37u);
    // The log client is process-wide, so the level is put back for later tests.
    LogClient::Instance().Level(saved);
}

}  // namespace
