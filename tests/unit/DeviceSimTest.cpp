// The simulated device's steering language, its request record and what its
// services answer, seen through an endpoint of this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSim.h"
#include "Items.h"
#include "LogClient.h"
#include "OwnedFd.h"
#include "Protocol.h"
#include "RawClient.h"
#include "Script.h"
#include "SimulatedDevice.h"
#include "VivuIpc.h"

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::InProcessDevice;
using testsupport::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// These group and item ids are the Subscribe arguments for each published item; the rule cases
// also use them as the raw arguments of a Subscribe request.
constexpr unsigned kVoltageGroup = protocol::kVoltageStatus.group;
constexpr unsigned kVoltageItem = protocol::kVoltageStatus.itemId;
constexpr unsigned kFrontPanelGroup = protocol::kFrontPanelInput.group;
constexpr unsigned kFrontPanelItem = protocol::kFrontPanelInput.itemId;
constexpr unsigned kCameraGroup = protocol::kCameraButtonInput.group;
constexpr unsigned kCameraItem = protocol::kCameraButtonInput.itemId;
using protocol::receive::kTimedOut;
using Outcome = RequestResult::Outcome;

// This is the whole milliseconds elapsed on the steady clock since start; duration_cast truncates,
// so 299.9 ms reads as 299.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Payloads of the events one subscription received.
struct Received {
    // Payloads are kept in arrival order, so index 0 holds the first event delivered.
    std::vector<std::vector<unsigned char>> payloads;
};

// This is the subscription callback. The context must point at a Received, and the payload bytes
// of the message being delivered are copied into it.
void Collect(VivuIpc* ipc, void* context) {
    IpcMessage& message = ipc->CurrentMessage();
    static_cast<Received*>(context)->payloads.emplace_back(message.Payload(),
                                                           message.Payload() + message.PayloadLength());
}

// The simulator on a thread and an endpoint talking to it.
class DeviceSimServes : public testing::Test {
protected:
    // Start and Init must both succeed before any test body runs; Init reports success as 0.
    void SetUp() override {
        LogClient::Instance().Level(protocol::log_level::kDefaultMask);
        ASSERT_TRUE(device.Start());
        endpoint = std::make_unique<VivuIpc>("SimTest");
        ASSERT_EQ(0, endpoint->Init());
    }
    // The endpoint is closed while the simulator is still running.
    void TearDown() override { endpoint.reset(); }

    // Running stops at the first line the simulator rejects, so the lines after it never run and
    // the result is false.
    bool Run(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            if (!device.Command(line)) return false;
        }
        return true;
    }
    // Waits up to timeoutMs for one event; the tests expect 0 when an event was handled and
    // kTimedOut when none came.
    int Receive(int timeoutMs) { return endpoint->Receive(timeoutMs, 0, VivuIpc::emptyString, nullptr); }
    // Every subscription of a test delivers through Collect into the same Received, so payload
    // indexes count events across all of them.
    int Subscribe(const char* service, unsigned group, unsigned itemId, Item& item) {
        return endpoint->Subscribe(service, group, itemId, item, Collect, &received);
    }
    int SubscribeVoltage() { return Subscribe("PowerHal", kVoltageGroup, kVoltageItem, voltage); }
    // at() throws when fewer events arrived than index needs; Decode is expected to return 0 for a
    // well-formed payload.
    VoltageStatusItem DecodedVoltage(std::size_t index) {
        VoltageStatusItem item;
        EXPECT_EQ(0, item.Decode(received.payloads.at(index).data()));
        return item;
    }

    // The device is declared before the endpoint, so the endpoint is destroyed first and the
    // simulator outlives it.
    InProcessDevice device;
    std::unique_ptr<VivuIpc> endpoint;
    Received received;
    VoltageStatusItem voltage;
};

}  // namespace

// ---- lines the language rejects ----------------------------------------------

struct BadLine {
    const char* line;
    // The error is matched as a substring, so only the distinctive part of the message needs to be
    // given here.
    const char* error;  // part of the message
    friend void PrintTo(const BadLine& bad, std::ostream* out) { *out << "'" << bad.line << "'"; }
};

class DeviceSimExecute : public testing::TestWithParam<BadLine> {};

// A fresh simulator that was never started is used, so each rejection depends only on the text of
// the line.
TEST_P(DeviceSimExecute, RejectsALineItDoesNotUnderstandWithAnError) {
    TempDir scratch;
    sim::DeviceSim device(scratch.Path() + "/run");
    std::string error;
    EXPECT_FALSE(device.Execute(GetParam().line, error));
    EXPECT_THAT(error, HasSubstr(GetParam().error));
}

// The limits checked here: status must be non-zero, call counts from 1, 4294967296 is one past the
// 32-bit range, a voltage stops at 65535, publish every needs a period above 0, ticks runs from 0
// to 65535, burst from 1 to 10000000 and after from 0 to 3600000. An empty service name is
// reported as ''.
INSTANTIATE_TEST_SUITE_P(
    Lines, DeviceSimExecute,
    testing::Values(BadLine{"frobnicate", "unknown command 'frobnicate' ('help' lists the commands)"},
                    BadLine{"Refuse GetVoltages", "unknown command"},  // commands are case-sensitive
                    BadLine{"refuse", "usage: refuse"}, BadLine{"refuse NoSuchOp", "usage: refuse"},
                    BadLine{"refuse GetVoltages status 0", "non-zero"},
                    BadLine{"refuse GetVoltages status -3", "non-zero"},
                    BadLine{"refuse GetVoltages call 0", "counts from 1"},
                    BadLine{"refuse SetBrightness 1 x", "argument 'x' is not a number"},
                    BadLine{"refuse SetBrightness 4294967296", "is not a number"},
                    BadLine{"accept", "usage: accept"}, BadLine{"accept Everything", "usage: accept"},
                    BadLine{"delay GetVoltages", "usage: delay"}, BadLine{"delay GetVoltages soon", "usage: delay"},
                    BadLine{"delay GetVoltages -1", "usage: delay"}, BadLine{"silent", "usage: silent"},
                    BadLine{"silent GetVoltages 5", "usage: silent"}, BadLine{"accel maybe", "usage: accel"},
                    BadLine{"voltage 120", "usage: voltage"}, BadLine{"voltage 65536 300", "usage: voltage"},
                    BadLine{"publish", "usage: publish"}, BadLine{"publish every 0", "usage: publish"},
                    BadLine{"publish every", "usage: publish"}, BadLine{"publish sometimes", "usage: publish"},
                    BadLine{"front", "usage: front"}, BadLine{"front Power", "usage: front"},
                    BadLine{"front Knob up",
                            "unknown front-panel button 'Knob' (Power, Menu, Up, Down, Select, Back or a number "
                            "from 0 to 65535)"},
                    BadLine{"front Power sideways", "up or down"},
                    BadLine{"front Menu down ticks x", "'x' after ticks is not a number from 0 to 65535"},
                    BadLine{"front Power up ticks 65536", "'65536' after ticks is not a number from 0 to 65535"},
                    BadLine{"front Power up burst 0", "'0' after burst is not a number from 1 to 10000000"},
                    BadLine{"front Power up after", "after needs a number from 0 to 3600000 after it"},
                    BadLine{"front Power up loud", "unexpected 'loud' (options: hw|sw, ticks N, after MS, burst N)"},
                    BadLine{"camera Front Snapshot", "usage: camera"},
                    BadLine{"camera Top Snapshot up",
                            "unknown camera port 'Top' (Front, Rear, Left, Right or a number from 0 to 255)"},
                    BadLine{"camera Front Zoom up",
                            "unknown camera button 'Zoom' (Snapshot, Record, Pair or a number from 0 to 65535)"},
                    // only the front panel has hw|sw
                    BadLine{"camera Front Snapshot up hw", "unexpected 'hw' (options: ticks N, after MS, burst N)"},
                    BadLine{"drop", "unknown service ''"}, BadLine{"drop Nowhere", "unknown service 'Nowhere'"},
                    BadLine{"malformed UserInputHal garbled", "usage: malformed"},
                    BadLine{"malformed UserInputHal burst", "usage: malformed"},
                    BadLine{"stop LogService", "unknown service"},  // named, but not simulated
                    BadLine{"restart PowerHal later", "usage: restart"}, BadLine{"sleep", "usage: sleep"},
                    BadLine{"sleep 1 2", "usage: sleep"}, BadLine{"help me", "usage: help"},
                    BadLine{"help", "only devicesim prints the commands"}));

// The simulator is never started here, yet every form is accepted. Names of buttons and ports are
// accepted in lower case and numbers in hex, while command words must match exactly.
TEST(DeviceSimExecuteAccepts, BlankLinesCommentsAndEveryCommandForm) {
    TempDir scratch;
    sim::DeviceSim device(scratch.Path() + "/run");
    // Each accepted line is echoed to stderr.
    device.SetEchoStream(stderr);
    for (const char* line :
         {"", "   \t", "# a comment", "refuse GetVoltages # trailing comment", "refuse SetBrightness 1 5 status 3",
          "refuse EnterDarkMode call 2", "refuse SetCameraMode 0x2 status 0x10", "accept SetBrightness", "accept all",
          "delay GetVoltages 0", "silent DoDiagnostics", "accel fail", "accel pass", "voltage 0 65535",
          "publish request every 500 now", "publish never", "publish now", "front 3 down sw ticks 5 after 10 burst 2",
          "front power up", "camera 2 pair down ticks 1", "camera rear Record up after 0", "drop PowerHal",
          "malformed UserInputHal", "malformed UserInputHal short burst 3", "stop AccelHal", "start AccelHal",
          "restart SystemManager", "restart PowerHal 50", "sleep 0", "echo any words at all"}) {
        std::string error;
        EXPECT_TRUE(device.Execute(line, error)) << "'" << line << "': " << error;
    }
}

// ---- refusals, delays, answers -----------------------------------------------------

struct Call {
    const char* service;
    wire::Op op;
    std::vector<std::uint32_t> args;
    // The status the answer must carry: 0 means accepted.
    int status;
};

struct RuleCase {
    const char* name;
    // The script lines run in order before any call is made.
    std::vector<std::string> script;
    std::vector<Call> calls;
    friend void PrintTo(const RuleCase& rule, std::ostream* out) { *out << rule.name; }
};

class DeviceSimRules : public DeviceSimServes, public testing::WithParamInterface<RuleCase> {};

TEST_P(DeviceSimRules, AnswerEachRequestWithTheStatusTheScriptAsksFor) {
    // The whole script must be accepted; otherwise the calls would test a partly applied script.
    ASSERT_TRUE(Run(GetParam().script));
    for (std::size_t i = 0; i < GetParam().calls.size(); ++i) {
        const Call& call = GetParam().calls[i];
        const RequestResult result = endpoint->Request(call.service, call.op, call.args);
        // Calls are numbered from 1 in failure messages, as the script's call counts are.
        EXPECT_TRUE(result.Answered()) << "call " << i + 1;
        EXPECT_EQ(call.status, result.status) << "call " << i + 1;
    }
}

// In RefusedWhenTheFirstArgumentsMatch, {1, 5} is refused with the default status 1, {1, 4} and
// {2, 5} differ from the rule, and {1} is shorter than the rule's two numbers, so all three are
// accepted. In FirstMatchingRuleWins, {1, 1} meets the first rule and gets 6, while {2, 1} meets
// only the second and gets 7. An operation a service lacks answers ENOSYS, and a subscription with
// a foreign item or a missing item id answers EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSimRules,
    testing::Values(
        RuleCase{"NoRuleAccepts", {}, {{"UserInputHal", wire::Op::SetDisplayMode, {11}, 0}}},
        RuleCase{"AlwaysRefusedWithStatusOne",
                 {"refuse SetDisplayMode"},
                 {{"UserInputHal", wire::Op::SetDisplayMode, {0}, 1},
                  {"UserInputHal", wire::Op::SetDisplayMode, {11}, 1},
                  {"UserInputHal", wire::Op::EnterDarkMode, {1}, 0}}},
        RuleCase{"RefusedWithTheGivenStatus",
                 {"refuse EnableDiagMode status 9"},
                 {{"UserInputHal", wire::Op::EnableDiagMode, {}, 9}}},
        RuleCase{"RefusedWhenTheFirstArgumentsMatch",
                 {"refuse SetBrightness 1 5"},
                 {{"UserInputHal", wire::Op::SetBrightness, {1, 5}, 1},
                  {"UserInputHal", wire::Op::SetBrightness, {1, 4}, 0},
                  {"UserInputHal", wire::Op::SetBrightness, {2, 5}, 0},
                  {"UserInputHal", wire::Op::SetBrightness, {1}, 0}}},
        RuleCase{"RefusedForAnyLaterArguments",
                 {"refuse SetCameraBrightness 2 status 4"},
                 {{"UserInputHal", wire::Op::SetCameraBrightness, {2, 0}, 4},
                  {"UserInputHal", wire::Op::SetCameraBrightness, {2, 10}, 4},
                  {"UserInputHal", wire::Op::SetCameraBrightness, {3, 10}, 0}}},
        RuleCase{"OnlyTheNthCallRefused",
                 {"refuse EnterDarkMode call 2 status 5"},
                 {{"UserInputHal", wire::Op::EnterDarkMode, {1}, 0},
                  {"UserInputHal", wire::Op::EnterDarkMode, {0}, 5},
                  {"UserInputHal", wire::Op::EnterDarkMode, {1}, 0}}},
        RuleCase{"FirstMatchingRuleWins",
                 {"refuse SetBrightness 1 status 6", "refuse SetBrightness status 7"},
                 {{"UserInputHal", wire::Op::SetBrightness, {1, 1}, 6},
                  {"UserInputHal", wire::Op::SetBrightness, {2, 1}, 7}}},
        RuleCase{"AcceptForgetsTheRefusalsOfOneOperation",
                 {"refuse SetDisplayMode", "refuse EnterDarkMode", "accept SetDisplayMode"},
                 {{"UserInputHal", wire::Op::SetDisplayMode, {0}, 0},
                  {"UserInputHal", wire::Op::EnterDarkMode, {0}, 1}}},
        RuleCase{"AcceptAllForgetsEveryRefusalAndPassesTheAccelerometer",
                 {"refuse SetDisplayMode", "accel fail", "accept all"},
                 {{"UserInputHal", wire::Op::SetDisplayMode, {0}, 0},
                  {"AccelHal", wire::Op::DoDiagnostics, {}, 0}}},
        RuleCase{"FailingAccelerometer", {"accel fail"}, {{"AccelHal", wire::Op::DoDiagnostics, {}, 1}}},
        RuleCase{"OperationTheServiceDoesNotHave",
                 {},
                 {{"UserInputHal", wire::Op::GetVoltages, {}, ENOSYS},
                  {"AccelHal", wire::Op::SetLogLevel, {1}, ENOSYS}}},
        RuleCase{"SubscriptionToAnItemTheServiceDoesNotPublish",
                 {},
                 {{"PowerHal", wire::Op::Subscribe, {kFrontPanelGroup, kFrontPanelItem}, EINVAL},
                  {"PowerHal", wire::Op::Subscribe, {kVoltageGroup}, EINVAL},
                  {"PowerHal", wire::Op::Subscribe, {kVoltageGroup, kVoltageItem}, 0}}}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

TEST_F(DeviceSimServes, DelayHoldsTheAnswerBackAndZeroAnswersAtOnceAgain) {
    // The lower bound of 290 leaves room for MsSince's truncation of a 300 ms delay.
    ASSERT_TRUE(Run({"delay GetVoltages 300"}));
    auto start = Clock::now();
    EXPECT_TRUE(endpoint->Request("PowerHal", wire::Op::GetVoltages, {}).Accepted());
    EXPECT_GE(MsSince(start), 290);
    ASSERT_TRUE(Run({"delay GetVoltages 0"}));
    endpoint->SetRequestTimeout(250);  // would time out if still delayed
    EXPECT_TRUE(endpoint->Request("PowerHal", wire::Op::GetVoltages, {}).Accepted());
}

TEST_F(DeviceSimServes, SilentOperationIsRecordedButNeverAnswered) {
    // A silent operation is never answered, so the request must time out after the 200 ms timeout
    // set here.
    ASSERT_TRUE(Run({"silent SetDisplayMode"}));
    endpoint->SetRequestTimeout(200);
    EXPECT_EQ(Outcome::TimedOut, endpoint->Request("UserInputHal", wire::Op::SetDisplayMode, {11}).outcome);
    const auto records = device.Records();
    ASSERT_EQ(1u, records.size());
    // The request is still recorded, with "none" as its reply.
    EXPECT_EQ("none", records[0].reply);
    EXPECT_TRUE(endpoint->Request("UserInputHal", wire::Op::EnterDarkMode, {0}).Accepted()) << "other operations answer";
}

TEST_F(DeviceSimServes, RejectedLineHasNoEffect) {
    ASSERT_EQ(0, SubscribeVoltage());
    // "publish never" stops all voltage events, so any event that arrived later could only come
    // from one of the rejected lines.
    ASSERT_TRUE(Run({"publish never"}));
    std::string error;
    // Each line starts like a valid command; rejecting it must leave no event, refusal or press
    // behind, not even part of one.
    for (const char* line : {"publish now bogus", "refuse GetVoltages 1 x", "front Power up burst 0"}) {
        EXPECT_FALSE(device.Sim().Execute(line, error)) << line;
    }
    EXPECT_EQ(kTimedOut, Receive(300));
    EXPECT_TRUE(received.payloads.empty());
    // The rejected refuse line added no rule, so GetVoltages with argument 1 is still accepted.
    EXPECT_TRUE(endpoint->Request("PowerHal", wire::Op::GetVoltages, {1}).Accepted());
}

// ---- voltage publishing ---------------------------------------------------------------

TEST_F(DeviceSimServes, PublishRequestFollowsAVoltageRequestWithAnEventOfTheSameReadings) {
    // The subscription is made before the script runs.
    ASSERT_EQ(0, SubscribeVoltage());
    ASSERT_TRUE(Run({"publish request", "voltage 118 287"}));  // no periodic events in between
    std::vector<std::uint32_t> outputs;
    // The request's own outputs carry the readings set by the voltage line, and the event that
    // follows must decode to the same two numbers.
    ASSERT_TRUE(endpoint->Request("PowerHal", wire::Op::GetVoltages, {}, &outputs).Accepted());
    EXPECT_THAT(outputs, ElementsAre(118u, 287u));
    ASSERT_EQ(0, Receive(2000));
    EXPECT_EQ(118, DecodedVoltage(0).carVoltage);
    EXPECT_EQ(287, DecodedVoltage(0).coinVoltage);
}

TEST_F(DeviceSimServes, PublishNeverSendsNoVoltageEventEvenAfterARequest) {
    ASSERT_EQ(0, SubscribeVoltage());
    // The request is answered, but "publish never" suppresses the event that a request would
    // otherwise be followed by.
    ASSERT_TRUE(Run({"publish never"}));
    ASSERT_TRUE(endpoint->Request("PowerHal", wire::Op::GetVoltages, {}).Accepted());
    // Longer than the default period of 1000 ms.
    EXPECT_EQ(kTimedOut, Receive(1200));
    EXPECT_TRUE(received.payloads.empty());
}

TEST_F(DeviceSimServes, PublishEveryRepeatsWithoutRequests) {
    ASSERT_EQ(0, SubscribeVoltage());
    // With a 50 ms period, three events come well within each 2000 ms wait; index 2 is the third
    // event.
    ASSERT_TRUE(Run({"voltage 101 202", "publish every 50"}));
    for (int n = 0; n < 3; ++n) ASSERT_EQ(0, Receive(2000)) << "event " << n;
    EXPECT_EQ(101, DecodedVoltage(2).carVoltage);
    EXPECT_EQ(202, DecodedVoltage(2).coinVoltage);
    // Events are not records: only the Subscribe request was served, so there is one record.
    EXPECT_EQ(1u, device.Records().size()) << "only the subscription was requested";
}

TEST_F(DeviceSimServes, PublishNowSendsTheCurrentReadingsOnce) {
    ASSERT_EQ(0, SubscribeVoltage());
    // With periodic publishing off, "publish now" must give exactly one event, and the 100 ms wait
    // afterwards must end with nothing.
    ASSERT_TRUE(Run({"publish never", "voltage 99 111", "publish now"}));
    ASSERT_EQ(0, Receive(2000));
    EXPECT_EQ(99, DecodedVoltage(0).carVoltage);
    EXPECT_EQ(111, DecodedVoltage(0).coinVoltage);
    EXPECT_EQ(kTimedOut, Receive(100));
}

TEST_F(DeviceSimServes, PublishNowKeepsThePeriodicPublishingGoing) {
    ASSERT_EQ(0, SubscribeVoltage());
    // "publish now" must leave the 50 ms period running, or the second and third waits would time
    // out.
    ASSERT_TRUE(Run({"publish every 50", "publish now"}));
    for (int n = 0; n < 3; ++n) ASSERT_EQ(0, Receive(2000)) << "event " << n;
}

// ---- button events ----------------------------------------------------------------------

struct ButtonLine {
    const char* line;
    // The flag picks which item is subscribed to: the camera button item or the front-panel item.
    bool camera;
    std::vector<unsigned char> payload;  // the item as encoded on the wire
    friend void PrintTo(const ButtonLine& button, std::ostream* out) { *out << "'" << button.line << "'"; }
};

class DeviceSimButtons : public DeviceSimServes, public testing::WithParamInterface<ButtonLine> {};

TEST_P(DeviceSimButtons, PublishTheDescribedItemToItsSubscribers) {
    FrontPanelInputItem panel;
    CameraButtonInputItem camera;
    // Only the item named by the case is subscribed to, so an event for the other item would never
    // arrive and the wait would time out.
    if (GetParam().camera) {
        ASSERT_EQ(0, Subscribe("UserInputHal", kCameraGroup, kCameraItem, camera));
    } else {
        ASSERT_EQ(0, Subscribe("UserInputHal", kFrontPanelGroup, kFrontPanelItem, panel));
    }
    ASSERT_TRUE(Run({GetParam().line}));
    ASSERT_EQ(0, Receive(2000));
    // The first event is compared byte for byte with the expected encoding.
    EXPECT_THAT(received.payloads.at(0), ElementsAreArray(GetParam().payload));
}

// Buttons and ports are given by name in any case or by number, ticks may be hex, and an "after"
// delay of 20 ms still falls well within the 2000 ms wait.
INSTANTIATE_TEST_SUITE_P(
    Lines, DeviceSimButtons,
    testing::Values(ButtonLine{"front Power up", false, {1, 1, 0, 0, 0, 0}},
                    ButtonLine{"front select down sw ticks 258", false, {0, 0, 0, 4, 1, 2}},
                    ButtonLine{"front 9 up hw ticks 0xFFFF", false, {1, 1, 0, 9, 0xFF, 0xFF}},
                    ButtonLine{"camera Left Record down", true, {2, 0, 0, 1, 0, 0}},
                    ButtonLine{"camera 7 2 up ticks 3 after 20", true, {7, 1, 0, 2, 0, 3}}));

TEST_F(DeviceSimServes, ButtonEventsGoOnlyToSubscribersOfTheirItem) {
    FrontPanelInputItem panel;
    ASSERT_EQ(0, Subscribe("UserInputHal", kFrontPanelGroup, kFrontPanelItem, panel));
    // The camera press goes to a different item, so only the three front-panel presses from the
    // burst reach this subscriber.
    ASSERT_TRUE(Run({"camera Front Snapshot up", "front Menu up burst 3"}));
    for (int n = 0; n < 3; ++n) ASSERT_EQ(0, Receive(2000));
    // After the three events, a fourth wait must time out, which shows the camera event was not
    // delivered late.
    EXPECT_EQ(kTimedOut, Receive(100));
    EXPECT_EQ(3u, received.payloads.size());
}

// ---- the record ----------------------------------------------------------------------------

struct RecordCase {
    // This is built field by field in the order time, endpoint, service, operation, arguments,
    // reply.
    sim::Record record;
    const char* line;
    friend void PrintTo(const RecordCase& c, std::ostream* out) { *out << "'" << c.line << "'"; }
};

class DeviceSimRecordLine : public testing::TestWithParam<RecordCase> {};

TEST_P(DeviceSimRecordLine, ReadsTimeEndpointServiceOperationArgumentsThenReply) {
    EXPECT_EQ(GetParam().line, GetParam().record.Line());
}

// With no arguments, the operation is followed directly by "->". An unknown endpoint appears as
// "?", and 4294967295 prints unsigned.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSimRecordLine,
    testing::Values(RecordCase{{1234, "DiagnosticsCli", "UserInputHal", "SetBrightness", {1, 5}, "0"},
                               "1234 DiagnosticsCli UserInputHal SetBrightness 1 5 -> 0"},
                    RecordCase{{7, "cli", "PowerHal", "GetVoltages", {}, "0 126 305"},
                               "7 cli PowerHal GetVoltages -> 0 126 305"},
                    RecordCase{{0, "?", "AccelHal", "DoDiagnostics", {}, "none"}, "0 ? AccelHal DoDiagnostics -> none"},
                    RecordCase{{99, "x", "SystemManager", "SetLogLevel", {4294967295u}, "1"},
                               "99 x SystemManager SetLogLevel 4294967295 -> 1"}));

// Recording to a file is set up before Start, so the first request served is already written.
TEST(DeviceSimRecord, FileHasOneLinePerServedRequestAsTheRecordsShowThem) {
    LogClient::Instance().Level(protocol::log_level::kDefaultMask);
    InProcessDevice device;
    TempDir scratch;
    const std::string path = scratch.Path() + "/record.txt";
    std::string error;
    ASSERT_TRUE(device.Sim().RecordTo(path, error)) << error;
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(device.Command("silent EnterDarkMode"));
    VivuIpc endpoint("Recorder");
    ASSERT_EQ(0, endpoint.Init());
    endpoint.SetRequestTimeout(200);
    // The records are expected to use the steady clock's milliseconds too; the 1000 ms allowance
    // below this reading is where the first record's time may fall.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(endpoint.Request("PowerHal", wire::Op::GetVoltages, {}).Accepted());
    ASSERT_TRUE(endpoint.Request("UserInputHal", wire::Op::SetCameraMode, {3, 11}).Accepted());
    // The silent request times out, yet it must appear as the third record.
    ASSERT_EQ(Outcome::TimedOut, endpoint.Request("UserInputHal", wire::Op::EnterDarkMode, {1}).outcome);

    const auto records = device.Records();
    ASSERT_EQ(3u, records.size());
    std::string expected;
    // The file must be exactly each record's Line() followed by a newline, in the order served.
    for (const sim::Record& record : records) expected += record.Line() + "\n";
    EXPECT_EQ(expected, testsupport::ReadFile(path));
    const auto lines = testsupport::ParseRecords(expected);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("Recorder", lines[0].endpoint);
    EXPECT_EQ("0 126 305", lines[0].reply);
    EXPECT_THAT(lines[1].args, ElementsAre(3ul, 11ul));
    EXPECT_EQ("none", lines[2].reply);
    // Monotonic milliseconds, in serving order.
    EXPECT_GE(lines[0].ms, before - 1000);
    EXPECT_LE(lines[0].ms, lines[1].ms);
    EXPECT_LE(lines[1].ms, lines[2].ms);
}

// A client that sends a request without any hello first is recorded under the endpoint name "?".
TEST(DeviceSimRecord, ClientThatNeverSaidHelloIsRecordedAsQuestionMark) {
    InProcessDevice device;
    ASSERT_TRUE(device.Start());
    const testsupport::OwnedFd client(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    const int fd = client.Get();
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    ASSERT_TRUE(testsupport::FillAddress(device.RuntimeDir() + "/AccelHal", address));
    ASSERT_EQ(0, connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    // The request is built directly and sent on a bare connection, so the simulator never learns a
    // client name.
    const auto request = wire::Build(wire::MessageType::Request, 0, static_cast<std::uint16_t>(wire::Op::DoDiagnostics),
                                     1, nullptr, 0);
    // MSG_NOSIGNAL makes a closed peer fail the send with EPIPE instead of raising SIGPIPE.
    ASSERT_EQ(static_cast<ssize_t>(request.size()), send(fd, request.data(), request.size(), MSG_NOSIGNAL));
    // This waits up to 5 s for the first record, because serving happens on the simulator's
    // thread.
    EXPECT_TRUE(device.WaitForRecords([](const std::vector<sim::Record>& r) { return !r.empty(); }, 5s));
    const auto records = device.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("?", records[0].endpoint);
}

// ---- lifetime -------------------------------------------------------------------------------

TEST(DeviceSimLifetime, StopRemovesTheSocketsAndTheDirectoryItCreated) {
    TempDir scratch;
    const std::string dir = scratch.Path() + "/run";
    sim::DeviceSim device(dir);
    std::string error;
    ASSERT_TRUE(device.Start(error)) << error;
    // Start must create the directory with mode 0700 and one socket per simulated service.
    struct stat info {};
    ASSERT_EQ(0, stat(dir.c_str(), &info));
    // The mask keeps only the permission bits, including setuid, setgid and sticky.
    EXPECT_EQ(0700u, info.st_mode & 07777);
    for (const char* service : {"UserInputHal", "PowerHal", "AccelHal", "SystemManager"}) {
        // lstat examines the path itself, so a symlink to a socket would not pass.
        EXPECT_EQ(0, lstat((dir + "/" + service).c_str(), &info)) << service;
        EXPECT_TRUE(S_ISSOCK(info.st_mode)) << service;
    }
    device.Stop();
    EXPECT_NE(0, stat(dir.c_str(), &info)) << "directory left behind";
}

TEST(DeviceSimLifetime, StopKeepsADirectoryThatExistedBefore) {
    TempDir scratch;
    // The directory exists before Start, so Stop must remove only the sockets and keep the
    // directory.
    sim::DeviceSim device(scratch.Path());
    std::string error;
    ASSERT_TRUE(device.Start(error)) << error;
    device.Stop();
    struct stat info {};
    EXPECT_EQ(0, stat(scratch.Path().c_str(), &info));
    EXPECT_NE(0, lstat((scratch.Path() + "/PowerHal").c_str(), &info)) << "socket left behind";
}

TEST(DeviceSimLifetime, StartRefusesAnUntrustedDirectory) {
    TempDir scratch;
    // A directory anyone can write is refused, and the error mentions "writable".
    ASSERT_EQ(0, chmod(scratch.Path().c_str(), 0777));
    sim::DeviceSim device(scratch.Path());
    std::string error;
    EXPECT_FALSE(device.Start(error));
    EXPECT_THAT(error, HasSubstr("writable"));
}

// The typed operations answer as their lines do: refused once the simulator
// stopped, so a test that drives a stopped simulator learns it at once.
TEST(DeviceSimLifetime, TypedOperationsAreRefusedOnceItStoppedAsTheirLinesAre) {
    InProcessDevice device;
    ASSERT_TRUE(device.Start());
    sim::DeviceSim& simulator = device.Sim();
    // While the simulator runs, the typed calls succeed, including stopping and starting a single
    // service.
    ASSERT_TRUE(simulator.Refuse(wire::Op::GetVoltages));
    ASSERT_TRUE(simulator.Stop(e_ProcessAccelHal));
    ASSERT_TRUE(simulator.Start(e_ProcessAccelHal));
    // After this whole-simulator stop, both the text command and each typed call below must return
    // false.
    simulator.Stop();
    std::string error;
    EXPECT_FALSE(simulator.Execute("refuse GetVoltages", error));
    const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
        {"Refuse", [&] { return simulator.Refuse(wire::Op::GetVoltages); }},
        {"Accept", [&] { return simulator.Accept(wire::Op::GetVoltages); }},
        {"AcceptAll", [&] { return simulator.AcceptAll(); }},
        {"Delay", [&] { return simulator.Delay(wire::Op::GetVoltages, 10); }},
        {"Silence", [&] { return simulator.Silence(wire::Op::GetVoltages); }},
        {"SetAccel", [&] { return simulator.SetAccel(false); }},
        {"SetVoltages", [&] { return simulator.SetVoltages(1, 2); }},
        {"SetPublishing", [&] { return simulator.SetPublishing(sim::Publishing{false, 0}); }},
        {"PublishVoltages", [&] { return simulator.PublishVoltages(); }},
        {"PressFront", [&] { return simulator.PressFront(sim::FrontPress{}); }},
        {"PressCamera", [&] { return simulator.PressCamera(sim::CameraPress{}); }},
        {"Drop", [&] { return simulator.Drop(e_ProcessPowerHal); }},
        {"Stop", [&] { return simulator.Stop(e_ProcessPowerHal); }},
        {"Start", [&] { return simulator.Start(e_ProcessPowerHal); }},
        {"Restart", [&] { return simulator.Restart(e_ProcessPowerHal, 10); }},
        {"SendMalformed", [&] { return simulator.SendMalformed(e_ProcessPowerHal, sim::Malformation::Short); }},
    };
    for (const auto& operation : operations) EXPECT_FALSE(operation.second()) << operation.first;
}

// ---- faults once found in the simulator -------------------------------------------------

TEST(DeviceSimConnections, DelayedReplyGoesOnlyToTheClientThatAsked) {
    // The reply is held for 300 ms, and the request with argument 11 is refused with status 5.
    InProcessDevice device;
    ASSERT_TRUE(device.Start());
    ASSERT_TRUE(device.Command("delay SetDisplayMode 300"));
    ASSERT_TRUE(device.Command("refuse SetDisplayMode 11 status 5"));
    VivuIpc bystander("Bystander");  // connected first, so its descriptor number is not the one reused
    ASSERT_EQ(0, bystander.Init());
    ASSERT_TRUE(bystander.Request("AccelHal", wire::Op::DoDiagnostics, {}).Accepted());
    const std::string path = device.RuntimeDir() + "/UserInputHal";
    {
        // The first client sends the refused request and then closes inside this scope, before its
        // delayed reply is due.
        testsupport::RawClient first(path);
        ASSERT_TRUE(first.Connected());
        ASSERT_TRUE(first.Request(wire::Op::SetDisplayMode, 1, {11}));
        // Two records are awaited: the bystander's DoDiagnostics and the first client's
        // SetDisplayMode.
        ASSERT_TRUE(device.WaitForRecords([](const std::vector<sim::Record>& r) { return r.size() == 2; }, 5s));
    }
    // A round trip after the close: the simulator has seen it go.
    ASSERT_TRUE(bystander.Request("AccelHal", wire::Op::DoDiagnostics, {}).Accepted());
    testsupport::RawClient second(path);
    ASSERT_TRUE(second.Connected());
    // Argument 0 matches no refuse rule, so this client's own answer is 0; reading 5 would mean
    // the first client's reply went to it.
    ASSERT_TRUE(second.Request(wire::Op::SetDisplayMode, 1, {0}));
    int status = -1;
    ASSERT_TRUE(second.ReadStatus(5s, status));
    EXPECT_EQ(0, status) << "the first client's delayed refusal reached the second";
}

// The race is repeated 100 times, each with a fresh device, because a single round seldom lands
// inside the window.
TEST(DeviceSimLifetime, CommandsRacingStopAreRefusedOnceItStopped) {
    LogClient::Instance().Level(protocol::log_level::kDefaultMask);
    for (int round = 0; round < 100; ++round) {
        InProcessDevice device;
        ASSERT_TRUE(device.Start());
        std::atomic<bool> stopped{false};
        std::atomic<bool> refusedAfterStop{false};
        std::thread commander([&] {
            for (;;) {
                // stopped is read before the commands run, so an attempt made after it reads true
                // began only after Stop() had returned and must be refused.
                const bool stoppedBefore = stopped.load();
                std::string error;
                // With &&, a rejected first command skips the second; accepted is true only if
                // both were accepted.
                const bool accepted = device.Sim().Execute("front Power up after 1", error) &&
                                      device.Sim().Execute("refuse GetVoltages", error);
                if (stoppedBefore) {
                    refusedAfterStop = !accepted;
                    return;
                }
            }
        });
        device.Sim().Stop();
        stopped = true;
        commander.join();
        ASSERT_TRUE(refusedAfterStop.load()) << "round " << round;
    }
}

// A bare DeviceSim serves the request, yet Records() must stay empty, so serving alone keeps no
// records in memory.
TEST(DeviceSimRecord, RequestsAreKeptInMemoryOnlyWhenAsked) {
    LogClient::Instance().Level(protocol::log_level::kDefaultMask);
    TempDir scratch;
    sim::DeviceSim device(scratch.Path() + "/run");
    std::string error;
    ASSERT_TRUE(device.Start(error)) << error;
    testsupport::RawClient client(scratch.Path() + "/run/AccelHal");
    // The status is read before Records() is checked, so the request has surely been served.
    ASSERT_TRUE(client.Request(wire::Op::DoDiagnostics, 1, {}));
    int status = -1;
    ASSERT_TRUE(client.ReadStatus(5s, status));
    EXPECT_TRUE(device.Records().empty());
    device.Stop();
}

TEST(DeviceSimOutbox, ASubscriberThatStopsReadingIsDroppedInsteadOfQueuedForWithoutBound) {
    InProcessDevice device;
    ASSERT_TRUE(device.Start());
    testsupport::RawClient stalled(device.RuntimeDir() + "/UserInputHal");
    // This subscriber gets its status and then never reads again.
    ASSERT_TRUE(stalled.Request(wire::Op::Subscribe, 1, {kFrontPanelGroup, kFrontPanelItem}));
    int status = -1;
    ASSERT_TRUE(stalled.ReadStatus(5s, status));
    ASSERT_EQ(0, status);
    // The burst's events pile up unread; the simulator must close this connection within 10 s
    // rather than keep queuing them.
    ASSERT_TRUE(device.Command("front Power up burst 300000"));  // several MiB
    EXPECT_TRUE(stalled.ClosedByPeer(10s));
    // A fresh client must still be answered after the drop, so the stalled subscriber did not
    // block the service.
    VivuIpc other("StillServed");
    ASSERT_EQ(0, other.Init());
    EXPECT_TRUE(other.Request("UserInputHal", wire::Op::SetDisplayMode, {0}).Accepted());
}

// ---- the language's one table --------------------------------------------------------------

TEST(DeviceSimLanguage, TheReadmeAndTheHelpShowEveryCommandOfTheTable) {
    // The README is found by cutting this source path at "/tests/" and appending README.md to what
    // comes before.
    const std::string source = __FILE__;
    const std::string readme =
        testsupport::ReadFile(source.substr(0, source.rfind("/tests/")) + "/README.md");
    const std::string help = sim::CommandHelp();
    // Each command in the table must appear twice: as a Markdown table row in the README, and in
    // the help text as the usage indented two spaces with the effect on the next line indented
    // six.
    for (const sim::Command& command : sim::Commands()) {
        std::string usage = command.usage;
        std::string effect = command.effect;
        for (std::string* text : {&usage, &effect}) {
            // Inside a Markdown table cell a bar must be written as "\|". The search resumes two
            // places later to step past the inserted backslash and the bar, so "hw|sw" becomes
            // "hw\|sw" and its bar is escaped only once.
            for (auto bar = text->find('|'); bar != std::string::npos; bar = text->find('|', bar + 2)) {
                text->insert(bar, "\\");
            }
        }
        std::string row = "| `";
        row.append(usage).append("` | ").append(effect).append(" |\n");
        EXPECT_THAT(readme, HasSubstr(row)) << command.name;
        // The help text uses the unescaped usage and effect.
        EXPECT_THAT(help, HasSubstr(std::string("  ") + command.usage + "\n      " + command.effect + "\n"));
    }
}
