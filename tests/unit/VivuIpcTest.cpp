// VivuIpc against the simulated device hosted on a thread of this process.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Items.h"
#include "LogClient.h"
#include "OwnedFd.h"
#include "Protocol.h"
#include "SimulatedDevice.h"
#include "ThreadSignals.h"
#include "VivuIpc.h"
#include "Waits.h"

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::Eventually;
using testsupport::FillAddress;
using testsupport::InProcessDevice;
using testsupport::OwnedFd;
using testsupport::Reap;
using testsupport::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// Used as both the uid and the gid that forked children switch to, and as the owner given to files
// and directories. Several expected log strings spell out 65534 literally, so changing this value
// means changing those strings too.
constexpr uid_t kNobody = 65534;
// The group and item ids come from the protocol's descriptors, so the Subscribe calls below use
// the same ids as the messages the simulator publishes.
constexpr unsigned kVoltageGroup = protocol::kVoltageStatus.group;
constexpr unsigned kVoltageItem = protocol::kVoltageStatus.itemId;
constexpr unsigned kFrontPanelGroup = protocol::kFrontPanelInput.group;
constexpr unsigned kFrontPanelItem = protocol::kFrontPanelInput.itemId;
using protocol::receive::kConnectionLost;
using protocol::receive::kEventsDropped;
using protocol::receive::kMalformed;
using protocol::receive::kTimedOut;
using Outcome = RequestResult::Outcome;

// Front-panel events as a subscription callback saw them.
struct Inbox {
    // The fixture owns the Inbox for the whole test, so this object stays alive for as long as the
    // subscription that was handed it. Callbacks decode into a local copy instead of this one.
    FrontPanelInputItem item;  // the subscribed item
    // Each callback appends one entry here and one to threads. Index i in both vectors therefore
    // describes the same dispatch.
    std::vector<FrontPanelInputItem> events;
    std::vector<std::thread::id> threads;
};

// Matches the callback signature Subscribe takes, and the context must be an Inbox. It decodes the
// current message into a fresh item and records it together with the calling thread. A failed
// decode fails the test, but the item is still recorded. Nothing here takes a lock, so only one
// thread at a time may run Receive for a given Inbox.
void OnFrontPanel(VivuIpc* ipc, void* context) {
    auto* inbox = static_cast<Inbox*>(context);
    FrontPanelInputItem item;
    EXPECT_EQ(0, item.DecodeMsg(ipc->CurrentMessage()));
    inbox->events.push_back(item);
    inbox->threads.push_back(std::this_thread::get_id());
}

// Returns the tick values in dispatch order, so that a sequence of events can be checked with a
// single ElementsAre.
std::vector<unsigned> Ticks(const Inbox& inbox) {
    std::vector<unsigned> ticks;
    for (const FrontPanelInputItem& event : inbox.events) ticks.push_back(event.ticks.Value());
    return ticks;
}

// Uses the steady clock, so changes to the wall clock cannot distort a duration. The result is
// truncated: 199.9 ms reads as 199.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Fixes the other three Receive arguments, so each call site varies only the timeout. The result
// is 0 after a dispatch, or one of the protocol::receive codes.
int ReceiveOne(VivuIpc& endpoint, int timeoutMs) {
    return endpoint.Receive(timeoutMs, 0, VivuIpc::emptyString, nullptr);
}

// An endpoint of this process and the simulated device, both running.
class VivuIpcDevice : public testing::Test {
protected:
    // The device starts before the endpoint is created and initialised, because the Init cases
    // below show that Init fails with ENOENT when the runtime directory is missing. An ASSERT
    // failure here stops the test before its body runs.
    void SetUp() override {
        LogClient::Instance().Level(protocol::log_level::kDefaultMask);
        ASSERT_TRUE(device.Start());
        endpoint = std::make_unique<VivuIpc>("IpcTest");
        ASSERT_EQ(0, endpoint->Init());
    }
    // The endpoint is destroyed here, while the device is still running. The device member is
    // destroyed only after TearDown returns.
    void TearDown() override { endpoint.reset(); }

    // Returns Subscribe's result: 0 on success, and -EINVAL from an endpoint that was never
    // initialised.
    int SubscribeFrontPanel() {
        return endpoint->Subscribe("UserInputHal", kFrontPanelGroup, kFrontPanelItem, inbox.item, OnFrontPanel,
                                   &inbox);
    }
    int Receive(int timeoutMs) { return ReceiveOne(*endpoint, timeoutMs); }
    // Keeps only the simulator's Subscribe records, in the order they were recorded, and returns
    // their reply text, where "0" means accepted. The reconnection tests poll this to see each
    // renewal arrive.
    std::vector<std::string> SubscribeReplies() const {
        std::vector<std::string> replies;
        for (const sim::Record& record : device.Records()) {
            if (record.op == "Subscribe") replies.push_back(record.reply);
        }
        return replies;
    }

    // Members are destroyed in reverse declaration order: inbox, then endpoint, then device.
    InProcessDevice device;
    std::unique_ptr<VivuIpc> endpoint;
    Inbox inbox;
};

}  // namespace

// ---- requests ----------------------------------------------------------------

TEST_F(VivuIpcDevice, RequestReturnsTheServicesStatusAndOutputs) {
    // The voltages set on the simulator are what GetVoltages returns, in order. The recorded reply
    // "0 120 290" is the status followed by both outputs. A single record shows that nothing else
    // reached the device.
    ASSERT_TRUE(device.Sim().SetVoltages(120, 290));
    std::vector<std::uint32_t> outputs;
    EXPECT_TRUE(endpoint->Request("PowerHal", wire::Op::GetVoltages, {}, &outputs).Accepted());
    EXPECT_THAT(outputs, ElementsAre(120u, 290u));
    const auto records = device.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("IpcTest", records[0].endpoint);
    EXPECT_EQ("0 120 290", records[0].reply);
}

TEST_F(VivuIpcDevice, RequestCarriesItsArgumentsAndReturnsARefusalsStatus) {
    // The rule refuses only a SetBrightness call whose arguments are exactly {1, 5}, with status
    // 17. The refused call counts as Answered but not Accepted, and {1, 4} goes through. The
    // records keep each call's arguments in call order.
    ASSERT_TRUE(device.Sim().Refuse(wire::Op::SetBrightness, sim::Rule::WhenArguments({1, 5}, 17)));
    const RequestResult refused = endpoint->Request("UserInputHal", wire::Op::SetBrightness, {1, 5});
    EXPECT_TRUE(refused.Answered());
    EXPECT_EQ(17, refused.status);
    EXPECT_TRUE(endpoint->Request("UserInputHal", wire::Op::SetBrightness, {1, 4}).Accepted());
    const auto records = device.Records();
    ASSERT_EQ(2u, records.size());
    EXPECT_THAT(records[0].args, ElementsAre(1u, 5u));
    EXPECT_THAT(records[1].args, ElementsAre(1u, 4u));
}

TEST_F(VivuIpcDevice, RequestToAServiceThatDoesNotExistFailsHereWithTheCause) {
    // An unknown service fails locally as Unreachable with a positive errno, and Code() negates
    // it: ENOENT becomes -ENOENT. A name containing "../" is rejected with EINVAL rather than
    // being looked up.
    const RequestResult missing = endpoint->Request("NoSuchService", wire::Op::GetVoltages, {});
    EXPECT_EQ(Outcome::Unreachable, missing.outcome);
    EXPECT_EQ(ENOENT, missing.error);
    EXPECT_EQ(-ENOENT, missing.Code()) << "the hardware clients' view: a negative errno value";
    const RequestResult invalid = endpoint->Request("../escape", wire::Op::GetVoltages, {});
    EXPECT_EQ(Outcome::Unreachable, invalid.outcome);
    EXPECT_EQ(EINVAL, invalid.error);
}

// A status is the service's whatever its value: one that reads as a
// negative errno value is still a refusal, not a failure here.
TEST_F(VivuIpcDevice, AStatusThatLooksLikeALocalErrorIsStillTheServicesStatus) {
    ASSERT_TRUE(device.Command("refuse SetDisplayMode status 4294967186"));  // -110 as a signed word
    const RequestResult refused = endpoint->Request("UserInputHal", wire::Op::SetDisplayMode, {0});
    // The outcome stays Answered. The service's value travels in status and never becomes a local
    // error or TimedOut, even when it equals -ETIMEDOUT.
    EXPECT_EQ(Outcome::Answered, refused.outcome);
    EXPECT_EQ(-ETIMEDOUT, refused.status);
    EXPECT_FALSE(refused.Accepted());
}

TEST(VivuIpcUninitialised, RequestSubscribeAndReceiveReportInvalid) {
    // Init is never called, and each entry point reports this in its own form. Request gives the
    // NotInitialised outcome, Subscribe gives -EINVAL, and Receive gives kNotInitialised even with
    // a timeout of 0.
    VivuIpc endpoint("NeverInitialised");
    Inbox inbox;
    EXPECT_FALSE(endpoint.Initialised());
    EXPECT_EQ(Outcome::NotInitialised, endpoint.Request("PowerHal", wire::Op::GetVoltages, {}).outcome);
    EXPECT_EQ(-EINVAL, endpoint.Subscribe("UserInputHal", kFrontPanelGroup, kFrontPanelItem, inbox.item,
                                          OnFrontPanel, &inbox));
    EXPECT_EQ(protocol::receive::kNotInitialised, ReceiveOne(endpoint, 0));
}

// ---- Receive -----------------------------------------------------------------

TEST_F(VivuIpcDevice, ReceiveDispatchesOneEventPerCallOnTheCallingThread) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    // The burst sends two identical events. The third Receive, with a 100 ms timeout, times out,
    // which shows that each call dispatches at most one event.
    ASSERT_TRUE(device.Command("front Select down sw ticks 3 burst 2"));
    std::vector<int> results;
    std::thread::id receiver;
    // Receiving on a separate thread shows that callbacks run on whichever thread calls Receive.
    // join() comes before the checks, so the vectors are read only after the writer has finished.
    std::thread([&] {
        receiver = std::this_thread::get_id();
        results.push_back(Receive(2000));
        results.push_back(Receive(2000));
        results.push_back(Receive(100));
    }).join();
    EXPECT_THAT(results, ElementsAre(0, 0, kTimedOut));
    ASSERT_EQ(2u, inbox.events.size());
    EXPECT_THAT(inbox.threads, ElementsAre(receiver, receiver));
    EXPECT_EQ(FrontPanelInputItem::e_ButtonSelect, inbox.events[0].button);
    EXPECT_FALSE(inbox.events[0].state);
    EXPECT_FALSE(inbox.events[0].fromHardware);
    EXPECT_EQ(3, inbox.events[0].ticks.Value());
}

TEST_F(VivuIpcDevice, ReceiveReturnsTimedOutWithoutCallbackWhenNothingArrives) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    // The 10 ms slack absorbs clock granularity. For a timeout of 0 the bound is -10 and always
    // holds, so that pass checks only the return code.
    for (int timeoutMs : {0, 200}) {
        const auto start = Clock::now();
        EXPECT_EQ(kTimedOut, Receive(timeoutMs));
        EXPECT_GE(MsSince(start), timeoutMs - 10);  // not before the timeout
    }
    EXPECT_TRUE(inbox.events.empty());
}

TEST_F(VivuIpcDevice, EventsArrivingDuringARequestAreDispatchedLaterInArrivalOrder) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    // Published before the request is read, so they reach the endpoint while
    // it waits for the reply on the same connection.
    for (int ticks = 1; ticks <= 5; ++ticks) {
        // These are queued before the request is served. Five single events plus a burst of two
        // give ticks 1, 2, 3, 4, 5, 6, 6, and the Menu event sent after the request adds 8: eight
        // Receive calls in all.
        ASSERT_TRUE(device.Command("front Power up ticks " + std::to_string(ticks)));
    }
    ASSERT_TRUE(device.Command("front Power up ticks 6 burst 2"));
    EXPECT_TRUE(endpoint->Request("UserInputHal", wire::Op::SetDisplayMode, {0}).Accepted());
    EXPECT_TRUE(inbox.events.empty()) << "dispatched inside Request";
    ASSERT_TRUE(device.Command("front Menu up ticks 8"));  // after the request
    for (int n = 0; n < 8; ++n) ASSERT_EQ(0, Receive(2000)) << "event " << n;
    EXPECT_THAT(Ticks(inbox), ElementsAre(1u, 2u, 3u, 4u, 5u, 6u, 6u, 8u));
    EXPECT_EQ(FrontPanelInputItem::e_ButtonMenu, inbox.events.back().button);
    // With all eight dispatched, nothing is left, so a short wait must time out.
    EXPECT_EQ(kTimedOut, Receive(50));
}

TEST_F(VivuIpcDevice, FloodDuringARequestIsReportedOnceFirstThenWhatWasKeptIsDispatchedAndLaterEventsFlowAgain) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    // The whole burst reaches the endpoint while the request waits: the
    // simulator sends it before the delayed reply, on the same connection.
    constexpr std::size_t kBurst = 200000;
    // The 500 ms delay on the reply gives the whole burst time to pile up on the connection while
    // Request waits.
    ASSERT_TRUE(device.Sim().Delay(wire::Op::SetDisplayMode, 500));
    ASSERT_TRUE(device.Command("front Power up ticks 3 after 50 burst " + std::to_string(kBurst)));
    // A 30 s limit makes sure the delayed reply still counts, whatever the default limit is.
    endpoint->SetRequestTimeout(30000);
    ASSERT_TRUE(endpoint->Request("UserInputHal", wire::Op::SetDisplayMode, {0}).Accepted());
    ASSERT_TRUE(device.Command("front Menu up ticks 8"));  // after the request

    // The first Receive only reports the drop. It calls no callback.
    EXPECT_EQ(kEventsDropped, Receive(2000)) << "the loss is told first";
    EXPECT_TRUE(inbox.events.empty());
    int result = 0;
    // The loop keeps receiving while each dispatch is still burst tick 3. back() is read only
    // after Receive returned 0, so it is never called on an empty vector. The loop ends on the
    // Menu event with tick 8, or on a non-zero result, which the next line rejects.
    while ((result = Receive(2000)) == 0 && inbox.events.back().ticks.Value() == 3) {
    }
    ASSERT_EQ(0, result) << "the loss is reported once";
    // Everything before the final Menu event came from the burst. For example, 150000 dispatched
    // events plus the Menu one gives kept = 150000, and the log must say 50000 were dropped.
    const std::size_t kept = inbox.events.size() - 1;  // the last is the later event
    EXPECT_GE(kept, 100000u) << "a 100,000-event burst must fit";
    EXPECT_LT(kept, kBurst);
    EXPECT_TRUE(std::all_of(inbox.events.begin(), inbox.events.end() - 1,
                            [](const FrontPanelInputItem& e) { return e.ticks.Value() == 3; }));
    // The log states the exact number of dropped events, kBurst minus kept.
    EXPECT_THAT(device.Log(), HasSubstr("IpcTest: dropped " + std::to_string(kBurst - kept) +
                                        " messages from UserInputHal that arrived while a request waited"));
    // What comes after the request is delivered again.
    EXPECT_EQ(8u, Ticks(inbox).back());
    EXPECT_EQ(kTimedOut, Receive(50));
}

TEST_F(VivuIpcDevice, ReceiveDispatchesEventsOfEveryServiceToTheirOwnCallbacks) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    VoltageStatusItem voltage;
    int voltageEvents = 0;
    // The lambda captures nothing, so it converts to the plain function pointer Subscribe takes.
    // Its context points at the local counter.
    ASSERT_EQ(0, endpoint->Subscribe(
                     "PowerHal", kVoltageGroup, kVoltageItem, voltage,
                     [](VivuIpc* ipc, void* context) {
                         VoltageStatusItem item;
                         EXPECT_EQ(0, item.DecodeMsg(ipc->CurrentMessage()));
                         EXPECT_EQ(77, item.carVoltage);
                         ++*static_cast<int*>(context);
                     },
                     &voltageEvents));
    // After this, exactly one voltage event and one front-panel event are expected. The two
    // Receive calls dispatch both, and the test does not fix their order.
    ASSERT_TRUE(device.Sim().SetPublishing(sim::Publishing{false, 0}));
    ASSERT_TRUE(device.Sim().SetVoltages(77, 300));
    ASSERT_TRUE(device.Sim().PublishVoltages());
    ASSERT_TRUE(device.Command("front Power down"));
    EXPECT_EQ(0, Receive(2000));
    EXPECT_EQ(0, Receive(2000));
    EXPECT_EQ(1, voltageEvents);
    EXPECT_EQ(1u, inbox.events.size());
}

TEST_F(VivuIpcDevice, LateReplyReachingReceiveIsSkippedQuietly) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    ASSERT_TRUE(device.Sim().Delay(wire::Op::SetDisplayMode, 300));
    // A 150 ms limit against a reply held 300 ms guarantees a timeout. The reply then arrives on
    // the connection later, where Receive meets it.
    endpoint->SetRequestTimeout(150);
    ASSERT_EQ(Outcome::TimedOut, endpoint->Request("UserInputHal", wire::Op::SetDisplayMode, {0}).outcome);
    // The reply comes about 150 ms later, before this event.
    ASSERT_TRUE(device.Command("front Up up ticks 5 after 400"));
    // The stale reply must be neither dispatched nor reported as malformed. Receive returns 0 only
    // for the tick 5 event that follows it.
    EXPECT_EQ(0, Receive(3000));
    EXPECT_THAT(Ticks(inbox), ElementsAre(5u));
}

// ---- malformed messages ------------------------------------------------------

struct Malformed {
    // kind is sent to the simulator's malformed command and also names the test instance.
    const char* kind;
    // A substring that the device log must contain after the bad message has been rejected.
    const char* logged;
    friend void PrintTo(const Malformed& c, std::ostream* out) { *out << c.kind; }
};

class VivuIpcMalformed : public VivuIpcDevice, public testing::WithParamInterface<Malformed> {};

TEST_P(VivuIpcMalformed, IsDroppedAndReportedAndTheNextGoodEventStillDispatches) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    // Two bad messages produce two kMalformed results, one per Receive. The next good event is
    // still dispatched, so the connection survives a malformed message.
    ASSERT_TRUE(device.Command(std::string("malformed UserInputHal ") + GetParam().kind + " burst 2"));
    EXPECT_EQ(kMalformed, Receive(2000));
    EXPECT_EQ(kMalformed, Receive(2000));
    EXPECT_TRUE(inbox.events.empty());
    ASSERT_TRUE(device.Command("front Back up ticks 4"));
    EXPECT_EQ(0, Receive(2000));
    ASSERT_EQ(1u, inbox.events.size());
    EXPECT_EQ(FrontPanelInputItem::e_ButtonBack, inbox.events[0].button);
    EXPECT_THAT(device.Log(), HasSubstr(GetParam().logged));
}

// The bad message and a good event both arrive while the request waits on the same connection. The
// request is still accepted, and later Receive calls report the bad message first and then
// dispatch the event, keeping arrival order.
TEST_P(VivuIpcMalformed, ThatArrivesDuringARequestIsReportedByALaterReceive) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    ASSERT_TRUE(device.Command(std::string("malformed UserInputHal ") + GetParam().kind));
    ASSERT_TRUE(device.Command("front Up up ticks 2"));
    EXPECT_TRUE(endpoint->Request("UserInputHal", wire::Op::EnableDiagMode, {}).Accepted());
    EXPECT_EQ(kMalformed, Receive(2000));
    EXPECT_EQ(0, Receive(2000));
    EXPECT_THAT(Ticks(inbox), ElementsAre(2u));
}

// The name generator turns each kind into part of the test name, so every kind must be a unique,
// valid identifier.
INSTANTIATE_TEST_SUITE_P(Kinds, VivuIpcMalformed,
                         testing::Values(Malformed{"short", "short message"},
                                         Malformed{"empty", "short message"},
                                         Malformed{"badmagic", "bad magic or version"},
                                         Malformed{"unknown", "unknown message type"},
                                         Malformed{"oversized", "oversized"},
                                         Malformed{"unsubscribed", "unsubscribed group 99"},
                                         Malformed{"badsize", "3 payload bytes, expected 6"}),
                         [](const testing::TestParamInfo<Malformed>& info) { return info.param.kind; });

// ---- services that fail ---------------------------------------------------------

TEST_F(VivuIpcDevice, RequestToAStoppedServiceFailsFast) {
    // Once never connected, once with a connection the service then closed.
    ASSERT_TRUE(device.Sim().Stop(e_ProcessAccelHal));
    // AccelHal was stopped before it was ever contacted, so this measures a failed first
    // connection.
    auto start = Clock::now();
    EXPECT_FALSE(endpoint->Request("AccelHal", wire::Op::DoDiagnostics, {}).Answered());
    EXPECT_LT(MsSince(start), 2000) << "waited for the request bound";

    // This connects to PowerHal before it is stopped, so the following requests meet a connection
    // that the service has closed.
    ASSERT_TRUE(endpoint->Request("PowerHal", wire::Op::GetVoltages, {}).Accepted());
    ASSERT_TRUE(device.Sim().Stop(e_ProcessPowerHal));
    start = Clock::now();
    // Both failing requests are timed together against the 2 s bound, so neither may wait out a
    // full request limit.
    EXPECT_FALSE(endpoint->Request("PowerHal", wire::Op::GetVoltages, {}).Answered());
    EXPECT_FALSE(endpoint->Request("PowerHal", wire::Op::GetVoltages, {}).Answered());
    EXPECT_LT(MsSince(start), 2000) << "waited for the request bound";
}

// ---- the request's limit ---------------------------------------------------------

// The kernel ends a receive's own timeout late, the more so the longer it
// is: at 250 Hz a 300 ms bound by up to 36 ms, a 2 s one by up to 256 ms.
// These cases hold the request to its limit however it waits.

namespace {

// The exact log line that the endpoint writes for each request that timed out.
std::string NoReplyLine(int limitMs) {
    return "DoDiagnostics to AccelHal got no reply within " + std::to_string(limitMs) + " ms";
}

// The search restarts one character past each hit, so overlapping matches are counted. An empty
// part matches at every position: text.size() + 1 times.
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace

struct ReplyTiming {
    const char* name;
    // The request limit set on the client.
    int limitMs;
    int replyAfterMs;  // from the service's reading the request
    // The outcome every try must return.
    Outcome outcome;
    int tries;  // a late timer ends some waits in time: enough tries meet one that ends late
    friend void PrintTo(const ReplyTiming& c, std::ostream* out) { *out << c.name; }
};

class VivuIpcReplyTiming : public VivuIpcDevice, public testing::WithParamInterface<ReplyTiming> {};

TEST_P(VivuIpcReplyTiming, DecidesWhetherTheReplyCountsByTheLimitAlone) {
    const ReplyTiming& c = GetParam();
    // One delay command covers every try.
    ASSERT_TRUE(device.Command("delay DoDiagnostics " + std::to_string(c.replyAfterMs)));
    for (int attempt = 0; attempt < c.tries; ++attempt) {
        // A new connection each time, so that nothing but this reply ends
        // the receive's own wait.
        VivuIpc client("IpcLimitTest");
        ASSERT_EQ(0, client.Init());
        client.SetRequestTimeout(c.limitMs);
        EXPECT_EQ(c.outcome, client.Request("AccelHal", wire::Op::DoDiagnostics, {}).outcome) << "try " << attempt;
    }
    // Only the timed-out cases expect log lines, one per try. The answered case expects none.
    const int timedOut = c.outcome == Outcome::TimedOut ? c.tries : 0;
    EXPECT_EQ(static_cast<std::size_t>(timedOut), Occurrences(device.Log(), NoReplyLine(c.limitMs))) << device.Log();
}

// A reply at 305 ms is only 5 ms past a 300 ms limit, which a late kernel timer could easily
// cover, so it must be refused all ten times. A reply at 260 ms falls inside the limit and must be
// taken.
INSTANTIATE_TEST_SUITE_P(
    Limit, VivuIpcReplyTiming,
    testing::Values(ReplyTiming{"JustAfterTheLimitIsRefusedAsTimedOutEveryTime", 300, 305, Outcome::TimedOut, 10},
                    ReplyTiming{"InTheLimitsLastStretchIsTaken", 300, 260, Outcome::Answered, 1}),
    [](const testing::TestParamInfo<ReplyTiming>& info) { return info.param.name; });

struct SilentLimit {
    const char* name;
    int limitMs;
    friend void PrintTo(const SilentLimit& c, std::ostream* out) { *out << c.name; }
};

class VivuIpcSilentService : public VivuIpcDevice, public testing::WithParamInterface<SilentLimit> {};

TEST_P(VivuIpcSilentService, IsGivenUpOnAtTheLimitNeitherBeforeNorMuchAfter) {
    // Generous for a loaded machine, far below what a late timer adds to a
    // long limit.
    constexpr long long kGraceMs = 50;
    // Two tries run on the same connection, so the second also shows that the first timeout left
    // the connection usable.
    constexpr int kTries = 2;
    const int limitMs = GetParam().limitMs;
    // A limit set after the connection's first request is the one kept.
    ASSERT_TRUE(endpoint->Request("AccelHal", wire::Op::DoDiagnostics, {}).Accepted());
    endpoint->SetRequestTimeout(limitMs);
    // From here on DoDiagnostics gets no reply, so each request can end only through its limit.
    ASSERT_TRUE(device.Command("silent DoDiagnostics"));
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const auto start = Clock::now();
        EXPECT_EQ(Outcome::TimedOut, endpoint->Request("AccelHal", wire::Op::DoDiagnostics, {}).outcome);
        const long long elapsed = MsSince(start);
        // Each try must end no earlier than the limit and at most kGraceMs after it. At 2050 ms a
        // late timer can add far more than 50 ms, so a wait left to the kernel's own timeout would
        // fail this check.
        EXPECT_GE(elapsed, limitMs) << "try " << attempt;
        EXPECT_LE(elapsed, limitMs + kGraceMs) << "try " << attempt;
    }
    EXPECT_EQ(static_cast<std::size_t>(kTries), Occurrences(device.Log(), NoReplyLine(limitMs))) << device.Log();
}

INSTANTIATE_TEST_SUITE_P(Limit, VivuIpcSilentService,
                         testing::Values(SilentLimit{"TooShortForTheReceivesOwnWait", 20},
                                         SilentLimit{"Short", 300},
                                         SilentLimit{"LongEnoughForACoarserKernelTimer", 2050}),
                         [](const testing::TestParamInfo<SilentLimit>& info) { return info.param.name; });

TEST_F(VivuIpcDevice, LateReplyToAnAbandonedRequestIsNotTakenForTheNextOnesReply) {
    // Only the first DoDiagnostics call is refused, with status 7. The delay applies to both
    // calls.
    ASSERT_TRUE(device.Sim().Refuse(wire::Op::DoDiagnostics, sim::Rule::OnCall(1, 7)));
    ASSERT_TRUE(device.Sim().Delay(wire::Op::DoDiagnostics, 450));
    endpoint->SetRequestTimeout(300);
    // 450 ms of delay against a 300 ms limit times out the first request, and its refusal is still
    // on its way.
    EXPECT_EQ(Outcome::TimedOut, endpoint->Request("AccelHal", wire::Op::DoDiagnostics, {}).outcome);
    // The refusal (7) arrives while this second request waits for its own.
    endpoint->SetRequestTimeout(3000);
    // The second request must skip the late status 7 and wait for its own reply, which arrives
    // about 450 ms after this request is read.
    EXPECT_TRUE(endpoint->Request("AccelHal", wire::Op::DoDiagnostics, {}).Accepted());
}

// ---- reconnection ----------------------------------------------------------------

struct Loss {
    const char* name;
    // Simulator commands that are run in order to cut the connection.
    std::vector<std::string> script;
    // The full list of Subscribe replies expected at the end, including the original subscription.
    std::vector<std::string> subscribeReplies;  // as the simulator recorded them
    friend void PrintTo(const Loss& c, std::ostream* out) { *out << c.name; }
};

class VivuIpcReconnect : public VivuIpcDevice, public testing::WithParamInterface<Loss> {};

TEST_P(VivuIpcReconnect, ReportsTheLossOnceThenRenewsSubscriptionsAndDispatchesLaterEvents) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    // Every script line must be accepted by the simulator before the endpoint is exercised.
    for (const std::string& line : GetParam().script) ASSERT_TRUE(device.Command(line));
    EXPECT_EQ(kConnectionLost, Receive(3000));
    // The endpoint reconnects inside Receive; wait for the last renewal.
    const std::size_t expected = GetParam().subscribeReplies.size();
    const auto deadline = Clock::now() + 5s;
    for (;;) {
        const std::vector<std::string> replies = SubscribeReplies();
        // The wait ends when enough Subscribe records exist and the latest one was accepted. Every
        // timed-out Receive in between confirms that the loss is not reported a second time.
        if (replies.size() >= expected && replies.back() == "0") break;
        ASSERT_LT(Clock::now(), deadline) << "subscriptions were not renewed";
        ASSERT_EQ(kTimedOut, Receive(100)) << "the loss is reported once";
    }
    // The complete reply list must match, so any extra or missing renewal fails the test.
    EXPECT_EQ(GetParam().subscribeReplies, SubscribeReplies());
    ASSERT_TRUE(device.Command("front Down up ticks 9"));
    ASSERT_EQ(0, Receive(2000));
    EXPECT_THAT(Ticks(inbox), ElementsAre(9u));
    EXPECT_THAT(device.Log(), HasSubstr("lost connection to UserInputHal"));
}

// In FirstRenewalRefused the second Subscribe call, which is the first renewal, is refused and
// recorded as "1". The endpoint tries again, and a third call succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, VivuIpcReconnect,
    testing::Values(Loss{"ServiceRestarts", {"restart UserInputHal 300"}, {"0", "0"}},
                    Loss{"ConnectionDropped", {"drop UserInputHal"}, {"0", "0"}},
                    Loss{"FirstRenewalRefused", {"refuse Subscribe call 2", "drop UserInputHal"}, {"0", "1", "0"}}),
    [](const testing::TestParamInfo<Loss>& info) { return info.param.name; });

TEST_F(VivuIpcDevice, SubscriptionsAreRenewedAsSoonAsTheServiceIsBackNotAtTheNextRetry) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    // Away for 250 ms: the 200 ms retries come at about 200 and 400 ms; the
    // event at 320 ms is seen only when the return itself is noticed.
    ASSERT_TRUE(device.Sim().Restart(e_ProcessUserInputHal, 250));
    ASSERT_TRUE(device.Command("front Up up ticks 7 after 320"));
    EXPECT_EQ(kConnectionLost, Receive(3000));
    const auto deadline = Clock::now() + 3s;
    int result = kTimedOut;
    while (result == kTimedOut && Clock::now() < deadline) result = Receive(100);
    EXPECT_EQ(0, result);
    EXPECT_THAT(Ticks(inbox), ElementsAre(7u));
}

TEST_F(VivuIpcDevice, RequestAfterTheServiceDroppedTheConnectionReconnectsAndLaterReceiveReportsTheLossOnce) {
    ASSERT_EQ(0, SubscribeFrontPanel());
    ASSERT_TRUE(device.Sim().Drop(e_ProcessUserInputHal));
    // The simulator runs commands before serving later requests: once this
    // one is answered, the connection is gone.
    VivuIpc barrier("IpcTestBarrier");
    ASSERT_EQ(0, barrier.Init());
    // This barrier client uses a separate connection.
    ASSERT_TRUE(barrier.Request("AccelHal", wire::Op::DoDiagnostics, {}).Accepted());
    // The request still succeeds on a connection the service has dropped, because the endpoint
    // reconnects to make it. The loss is reported later, by Receive.
    EXPECT_TRUE(endpoint->Request("UserInputHal", wire::Op::SetDisplayMode, {0}).Accepted());
    EXPECT_EQ(kConnectionLost, Receive(2000));
    const auto deadline = Clock::now() + 5s;
    // Two Subscribe records mean the original subscription plus one renewal.
    while (SubscribeReplies().size() < 2) {
        ASSERT_LT(Clock::now(), deadline) << "subscriptions were not renewed";
        ASSERT_EQ(kTimedOut, Receive(100));
    }
    ASSERT_TRUE(device.Command("front Power up ticks 1"));
    ASSERT_EQ(0, Receive(2000));
    EXPECT_THAT(Ticks(inbox), ElementsAre(1u));
}

TEST_F(VivuIpcDevice, LossOfAConnectionWithoutSubscriptionsIsReportedAndTheNextRequestReconnects) {
    // The request opens a connection that carries no subscription.
    ASSERT_TRUE(endpoint->Request("AccelHal", wire::Op::DoDiagnostics, {}).Accepted());
    ASSERT_TRUE(device.Sim().Drop(e_ProcessAccelHal));
    EXPECT_EQ(kConnectionLost, Receive(2000));
    // After the one loss report, nothing further comes. The next request reconnects by itself.
    EXPECT_EQ(kTimedOut, Receive(50));
    EXPECT_TRUE(endpoint->Request("AccelHal", wire::Op::DoDiagnostics, {}).Accepted());
}

// ---- signals ---------------------------------------------------------------------

namespace {

// The counter is atomic because the signal handler writes it while test threads read it.
std::atomic<int> signalsHandled{0};

void CountSignal(int) { signalsHandled.fetch_add(1); }

// Installs a SIGUSR1 handler (no SA_RESTART) that counts, and restores the
// old one.
class Usr1Handler {
public:
    // Member initialisers run before the constructor body, so the handler is installed first and
    // the counter is reset after that.
    Usr1Handler() { signalsHandled = 0; }

private:
    testsupport::ScopedSignalHandler handler{SIGUSR1, CountSignal};
};

}  // namespace

TEST_F(VivuIpcDevice, SignalInterruptsAWaitingReceiveEarly) {
    // This stays in scope for the whole test, so SIGUSR1 stays counted until the test returns.
    Usr1Handler handler;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int result = -1;
    long long elapsed = 0;
    // The receiving thread publishes its result under the lock and wakes the main thread, which
    // stops signalling once done is set.
    std::thread receiver([&] {
        const auto start = Clock::now();
        const int rc = Receive(5000);
        std::lock_guard<std::mutex> guard(lock);
        result = rc;
        elapsed = MsSince(start);
        done = true;
        finished.notify_all();
    });
    // Without SetInterruptSignals a signal that comes just before the wait
    // is missed, so keep signalling until Receive returns.
    {
        std::unique_lock<std::mutex> guard(lock);
        const auto deadline = Clock::now() + 4s;
        while (!done && Clock::now() < deadline) {
            // Signals repeat every 50 ms for up to 4 s, because any single one might land before
            // Receive starts waiting.
            pthread_kill(receiver.native_handle(), SIGUSR1);
            finished.wait_for(guard, 50ms, [&] { return done; });
        }
    }
    receiver.join();
    // An interrupted Receive returns kTimedOut, well before its 5 s timeout.
    EXPECT_EQ(kTimedOut, result);
    EXPECT_LT(elapsed, 4000);
    EXPECT_GE(signalsHandled.load(), 1);
}

TEST_F(VivuIpcDevice, ASignalHandledWhileARequestWaitsNeitherEndsItNorLosesTheConnection) {
    Usr1Handler handler;
    ASSERT_TRUE(device.Sim().Delay(wire::Op::DoDiagnostics, 300));
    // Signals every 20 ms target this thread throughout the 300 ms wait for the reply.
    testsupport::RepeatedSignal signals(pthread_self(), SIGUSR1, 20ms);
    const RequestResult result = endpoint->Request("AccelHal", wire::Op::DoDiagnostics, {});
    signals.Stop();
    EXPECT_TRUE(result.Accepted());
    EXPECT_GE(signalsHandled.load(), 1);
    // The log must show that the connection was not treated as closed.
    EXPECT_THAT(device.Log(), Not(HasSubstr("closed by the service")));
    ASSERT_TRUE(device.Sim().Delay(wire::Op::DoDiagnostics, 0));
    EXPECT_TRUE(endpoint->Request("AccelHal", wire::Op::DoDiagnostics, {}).Accepted());
    // Exactly two records show that the interrupted wait did not send its request again.
    EXPECT_EQ(2u, device.Records().size());
}

TEST_F(VivuIpcDevice, InterruptSignalPendingBeforeReceiveEndsItAtOnceAndRunsTheHandler) {
    Usr1Handler handler;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t saved;
    // SIGUSR1 is blocked first, so a signal sent outside Receive stays pending. The old mask is
    // kept for restoring at the end.
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &usr1, &saved));
    endpoint->SetInterruptSignals(usr1);

    for (int round = 1; round <= 2; ++round) {
        // While blocked, the signal's handler must not run yet. The count still equals the number
        // of earlier rounds.
        pthread_kill(pthread_self(), SIGUSR1);
        EXPECT_EQ(round - 1, signalsHandled.load()) << "delivered outside Receive";
        const auto start = Clock::now();
        // Receive ends at once because the signal is already pending, and the handler runs during
        // the call, raising the count to round.
        EXPECT_EQ(kTimedOut, Receive(5000));
        EXPECT_LT(MsSince(start), 4000);
        EXPECT_EQ(round, signalsHandled.load());
    }

    // One signal from another thread, whenever it comes, ends the wait: the
    // receiving thread inherits the blocked mask.
    std::atomic<bool> ready{false};
    int result = -1;
    long long elapsed = 0;
    std::thread receiver([&] {
        // ready only shows that the thread has started. The signal may come before or during the
        // wait, and either way the wait must end.
        ready = true;
        const auto start = Clock::now();
        result = Receive(5000);
        elapsed = MsSince(start);
    });
    ASSERT_TRUE(Eventually([&] { return ready.load(); }));
    pthread_kill(receiver.native_handle(), SIGUSR1);
    receiver.join();
    EXPECT_EQ(kTimedOut, result);
    EXPECT_LT(elapsed, 4000);
    // Two signals from the rounds plus this one make three.
    EXPECT_EQ(3, signalsHandled.load());
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// ---- peers of another user -----------------------------------------------------------

TEST_F(VivuIpcDevice, ServiceRefusesAConnectionFromAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // The runtime directory's parent is found by cutting off the last path component.
    const std::string path = device.RuntimeDir() + "/UserInputHal";
    // Let the other user reach the socket; the directories stay unwritable.
    const std::string scratch = device.RuntimeDir().substr(0, device.RuntimeDir().rfind('/'));
    // Mode 0711 lets other users pass through the directories without listing or writing them. The
    // socket itself is opened to everyone so that connect is allowed.
    ASSERT_EQ(0, chmod(scratch.c_str(), 0711));
    ASSERT_EQ(0, chmod(device.RuntimeDir().c_str(), 0711));
    ASSERT_EQ(0, chmod(path.c_str(), 0777));
    sockaddr_un address{};
    ASSERT_TRUE(FillAddress(path, address));
    // The refusal count before the attempt, so the check afterwards looks for exactly one more.
    const int before = device.Sim().RefusedPeers();

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only system calls from here: other threads may hold locks.
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(11);
        pollfd waitFor{fd, POLLIN, 0};
        // The child waits up to 5 s for the service to act on the connection.
        if (poll(&waitFor, 1, 5000) != 1) _exit(12);  // the service never closed it
        char byte = 0;
        // A recv of 0 bytes is an orderly close by the service, meaning it refused the peer. Any
        // data instead is exit code 13.
        _exit(recv(fd, &byte, 1, 0) == 0 ? 0 : 13);
    }
    EXPECT_EQ(0, Reap(pid, 10s)) << "10: setuid, 11: connect, 12: not closed, 13: got data";
    // The refusal is counted asynchronously, so the count is polled until it has gone up by
    // exactly one.
    EXPECT_TRUE(Eventually([&] { return device.Sim().RefusedPeers() == before + 1; }));
    // The service still serves its own user.
    EXPECT_TRUE(endpoint->Request("UserInputHal", wire::Op::EnableDiagMode, {}).Accepted());
}

TEST_F(VivuIpcDevice, EndpointRefusesAServiceRunByAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const std::string path = device.RuntimeDir() + "/Impostor";
    sockaddr_un address{};
    ASSERT_TRUE(FillAddress(path, address));
    OwnedFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    ASSERT_GE(listener.Get(), 0);
    // The parent binds the socket as root. The child listens on the same descriptor after dropping
    // to kNobody.
    ASSERT_EQ(0, bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
    // ready tells the parent that the child is listening. finish keeps the child alive until the
    // parent closes its write end, or 10 s pass.
    int ready[2];
    int finish[2];
    ASSERT_EQ(0, pipe(ready));
    OwnedFd readyRead(ready[0]);
    OwnedFd readyWrite(ready[1]);
    ASSERT_EQ(0, pipe(finish));
    OwnedFd finishRead(finish[0]);
    OwnedFd finishWrite(finish[1]);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The listening socket takes the credentials of whoever listens.
        readyRead.Close();
        finishWrite.Close();
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
        if (listen(listener.Get(), 4) != 0) _exit(11);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(12);
        pollfd waitFor{finish[0], POLLIN, 0};
        poll(&waitFor, 1, 10000);
        _exit(0);
    }
    // The parent closes its copy of the listener, so only the child, running as kNobody, holds it.
    listener.Close();
    readyWrite.Close();
    finishRead.Close();
    pollfd waitFor{ready[0], POLLIN, 0};
    char byte = 0;
    // This is false if the child failed before signalling, in which case the request is skipped.
    const bool listening = poll(&waitFor, 1, 5000) == 1 && read(ready[0], &byte, 1) == 1;
    if (listening) {
        const RequestResult refused = endpoint->Request("Impostor", wire::Op::GetVoltages, {});
        EXPECT_EQ(Outcome::Unreachable, refused.outcome);
        // A service whose listener belongs to another uid is refused locally as Unreachable with
        // EACCES.
        EXPECT_EQ(EACCES, refused.error);
    }
    // Closing this wakes the child so it can exit before being reaped.
    finishWrite.Close();
    readyRead.Close();
    EXPECT_EQ(0, Reap(pid, 10s));
    // The check comes after reaping, so the child is always collected even when it never listened.
    ASSERT_TRUE(listening);
    EXPECT_THAT(device.Log(), HasSubstr("service Impostor runs as uid 65534, refusing it"));
}

// ---- Init -------------------------------------------------------------------------

namespace {

// A runtime directory of our own (no services) and a log file.
class VivuIpcInit : public testing::Test {
protected:
    // The environment points endpoints at a runtime directory and a log file under scratch. The
    // directory is not created here: MakeDir or a test's prepare step does that.
    void SetUp() override {
        LogClient::Instance().Level(protocol::log_level::kDefaultMask);
        dir = scratch.Path() + "/run";
        logPath = scratch.Path() + "/log.txt";
        testsupport::SetEnv("VIVU_RUNTIME_DIR", dir);
        testsupport::SetEnv("VIVU_LOG_FILE", logPath);
    }
    // The directory is made with 0700 and then chmod'ed, so the umask cannot alter the requested
    // mode.
    void MakeDir(mode_t mode = 0700) {
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        ASSERT_EQ(0, chmod(dir.c_str(), mode));
    }
    std::string Log() const { return testsupport::ReadFile(logPath); }
    // lstat does not follow symbolic links, so a link counts as present even when it dangles.
    bool Exists(const std::string& name) const {
        struct stat info {};
        return lstat((dir + "/" + name).c_str(), &info) == 0;
    }

    TempDir scratch;
    std::string dir;
    std::string logPath;
};

struct InitFailure {
    const char* name;
    // The name passed to the VivuIpc constructor.
    std::string endpointName;
    // Builds the directory state for the case.
    std::function<void(const std::string& dir)> prepare;
    // The positive errno that Init must return.
    int expected;
    // Builds, from the runtime directory path, the text that the log must contain.
    std::function<std::string(const std::string& dir)> logged;
    friend void PrintTo(const InitFailure& c, std::ostream* out) { *out << c.name; }
};

class VivuIpcInitFails : public VivuIpcInit, public testing::WithParamInterface<InitFailure> {};

void Directory(const std::string& dir, mode_t mode, uid_t owner) {
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ASSERT_EQ(0, chmod(dir.c_str(), mode));
    // An owner of 0 means the owner is left as created, not changed to root. A gid of -1 leaves
    // the group unchanged.
    if (owner != 0) {
        ASSERT_EQ(0, chown(dir.c_str(), owner, static_cast<gid_t>(-1)));
    }
}

}  // namespace

TEST_P(VivuIpcInitFails, ReturnsTheErrnoAndLogsTheCause) {
    GetParam().prepare(dir);
    VivuIpc endpoint(GetParam().endpointName);
    // Init reports failure as a positive errno, unlike RequestResult::Code(), which is negative.
    EXPECT_EQ(GetParam().expected, endpoint.Init());
    EXPECT_FALSE(endpoint.Initialised());
    EXPECT_THAT(Log(), HasSubstr(GetParam().logged(dir)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VivuIpcInitFails,
    testing::Values(
        InitFailure{"MissingRuntimeDirectory", "Client", [](const std::string&) {}, ENOENT,
                    [](const std::string& dir) { return "platform not running, looked in " + dir; }},
        InitFailure{"WorldWritableDirectory", "Client", [](const std::string& dir) { Directory(dir, 0777, 0); },
                    EACCES, [](const std::string& dir) { return dir + " is group- or world-writable"; }},
        InitFailure{"DirectoryOfAnotherUser", "Client", [](const std::string& dir) { Directory(dir, 0700, kNobody); },
                    EACCES, [](const std::string&) { return std::string("owned by uid 65534"); }},
        InitFailure{"NameWithASlash", "bad/name", [](const std::string& dir) { Directory(dir, 0700, 0); }, EINVAL,
                    [](const std::string&) { return std::string("endpoint name 'bad/name' is invalid"); }},
        InitFailure{"EmptyName", "", [](const std::string& dir) { Directory(dir, 0700, 0); }, EINVAL,
                    [](const std::string&) { return std::string("endpoint name '' is invalid"); }},
        InitFailure{"SocketPathTooLong", std::string(100, 'n'), [](const std::string& dir) { Directory(dir, 0700, 0); },
                    ENAMETOOLONG,
                    [](const std::string& dir) {
                        // The expected message gives the full length. For example, a 40-byte dir
                        // gives 40 + 1 + 100 = 141 bytes.
                        const std::string path = dir + "/" + std::string(100, 'n');
                        return "socket path " + path + " is too long: " + std::to_string(path.size()) +
                               " bytes, a socket address holds at most 107";
                    }}),
    [](const testing::TestParamInfo<InitFailure>& info) { return info.param.name; });

TEST_F(VivuIpcInit, NameUsedByALiveEndpointIsRefusedAndStaysItsOwners) {
    MakeDir();
    VivuIpc owner("Shared");
    // This endpoint stays initialised for the whole test, so the name stays claimed.
    ASSERT_EQ(0, owner.Init());
    {
        VivuIpc second("Shared");
        EXPECT_EQ(EADDRINUSE, second.Init());
        EXPECT_FALSE(second.Initialised());
    }  // the refused endpoint must not remove the owner's socket
    // The socket still exists after the refused endpoint is destroyed.
    EXPECT_TRUE(Exists("Shared"));
    VivuIpc third("Shared");
    // A third refusal shows the owner still holds the name, not just its file.
    EXPECT_EQ(EADDRINUSE, third.Init());
    EXPECT_THAT(Log(), HasSubstr("endpoint name 'Shared' is already in use"));
}

TEST_F(VivuIpcInit, StaleSocketLeftByADeadEndpointIsReplaced) {
    MakeDir();
    // What a killed endpoint leaves: a socket file nobody listens on.
    OwnedFd socketFd(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    ASSERT_GE(socketFd.Get(), 0);
    sockaddr_un address{};
    ASSERT_TRUE(FillAddress(dir + "/Revived", address));
    // Binding creates the socket file. Closing the descriptor leaves the file in place with no
    // listener.
    ASSERT_EQ(0, bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
    socketFd.Close();
    ASSERT_TRUE(Exists("Revived"));

    VivuIpc endpoint("Revived");
    // Init succeeds by replacing the stale file.
    EXPECT_EQ(0, endpoint.Init());
    VivuIpc rival("Revived");
    // The rival is refused, which shows the replacement actually listens.
    EXPECT_EQ(EADDRINUSE, rival.Init()) << "the replacement is live";
}

TEST_F(VivuIpcInit, EndpointRemovesItsSocketSoTheNameCanBeUsedAgain) {
    MakeDir();
    {
        VivuIpc endpoint("Passing");
        ASSERT_EQ(0, endpoint.Init());
        // A second Init on an initialised endpoint also returns 0.
        EXPECT_EQ(0, endpoint.Init()) << "a second Init is harmless";
        EXPECT_TRUE(Exists("Passing"));
    }
    // The destructor removed the socket file, so the same name can be initialised again.
    EXPECT_FALSE(Exists("Passing"));
    VivuIpc again("Passing");
    EXPECT_EQ(0, again.Init());
}

// ---- what lies at the endpoint's path ---------------------------------------------

namespace {

// A socket file nobody listens on: what a killed endpoint leaves behind.
void StaleSocket(const std::string& path) {
    // The descriptor closes when it goes out of scope, but the bound file remains.
    OwnedFd socketFd(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    ASSERT_GE(socketFd.Get(), 0);
    sockaddr_un address{};
    ASSERT_TRUE(FillAddress(path, address));
    ASSERT_EQ(0, bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

// Enough of a file's identity and content to tell that nobody touched it.
struct FileState {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    std::string content;  // of a regular file
    bool operator==(const FileState& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && mode == o.mode && owner == o.owner &&
               content == o.content;
    }
    // Prints only existence, inode and mode. Compare the fields themselves when diagnosing content
    // or owner.
    friend void PrintTo(const FileState& f, std::ostream* out) {
        *out << (f.exists ? "inode " + std::to_string(f.inode) + " mode " + std::to_string(f.mode) : "absent");
    }
};

// lstat compares a symbolic link as itself, and its target is checked separately. A missing path
// yields the default state with exists false. Content is read only for regular files.
FileState StateOf(const std::string& path) {
    FileState state;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return state;
    state.exists = true;
    state.device = info.st_dev;
    state.inode = info.st_ino;
    state.mode = info.st_mode;
    state.owner = info.st_uid;
    if (S_ISREG(info.st_mode)) state.content = testsupport::ReadFile(path);
    return state;
}

// O_EXCL makes the open fail if anything is already at the path, so setup never overwrites an
// existing file. The single write must write the whole text.
void WriteText(const std::string& path, const std::string& text) {
    OwnedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(fd.Get(), 0) << path;
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd.Get(), text.data(), text.size()));
}

struct Occupant {
    const char* name;
    // Puts something at `path` (in `dir`; `outside` is a directory beside it).
    std::function<void(const std::string& path, const std::string& dir, const std::string& outside)> place;
    int expected;
    const char* logged;  // after "cannot listen at PATH: "
    // True for cases that need root, which are skipped otherwise.
    bool needsRoot;
    friend void PrintTo(const Occupant& c, std::ostream* out) { *out << c.name; }
};

class VivuIpcPathTaken : public VivuIpcInit, public testing::WithParamInterface<Occupant> {};

}  // namespace

TEST_P(VivuIpcPathTaken, InitFailsSaysWhatIsThereAndLeavesItAlone) {
    // Only the case that hands a file to another uid needs root.
    if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    MakeDir();
    const std::string outside = scratch.Path() + "/outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0700));
    const std::string path = dir + "/Claimed";
    GetParam().place(path, dir, outside);
    const FileState before = StateOf(path);
    // In cases without a link target, outside/target is absent both before and after, and the two
    // states compare equal.
    const FileState targetBefore = StateOf(outside + "/target");
    ASSERT_TRUE(before.exists);
    {
        VivuIpc endpoint("Claimed");
        EXPECT_EQ(GetParam().expected, endpoint.Init());
        EXPECT_FALSE(endpoint.Initialised());
    }  // nor does the refused endpoint remove it on its way out
    // Both the occupant and any link target must be untouched, down to device, inode, mode, owner
    // and content.
    EXPECT_EQ(before, StateOf(path));
    EXPECT_EQ(targetBefore, StateOf(outside + "/target"));
    EXPECT_THAT(Log(), HasSubstr("Claimed: cannot listen at " + path + ": " + GetParam().logged +
                                " is there, not a stale socket of ours; left alone"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VivuIpcPathTaken,
    testing::Values(
        Occupant{"RegularFile", [](const std::string& path, const std::string&, const std::string&) {
                     WriteText(path, "keep me");
                 },
                 EEXIST, "a regular file", false},
        Occupant{"EmptyRegularFile", [](const std::string& path, const std::string&, const std::string&) {
                     WriteText(path, "");
                 },
                 EEXIST, "a regular file", false},
        Occupant{"Fifo", [](const std::string& path, const std::string&, const std::string&) {
                     ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
                 },
                 EEXIST, "a FIFO", false},
        Occupant{"Directory", [](const std::string& path, const std::string&, const std::string&) {
                     ASSERT_EQ(0, mkdir(path.c_str(), 0700));
                 },
                 EEXIST, "a directory", false},
        Occupant{"DanglingSymlink", [](const std::string& path, const std::string& dir, const std::string&) {
                     ASSERT_EQ(0, symlink((dir + "/nowhere").c_str(), path.c_str()));
                 },
                 EEXIST, "a symbolic link", false},
        Occupant{"SymlinkToAStaleSocket", [](const std::string& path, const std::string&, const std::string& outside) {
                     // Even a link whose target is a stale socket must be left alone rather than
                     // replaced.
                     StaleSocket(outside + "/target");
                     ASSERT_EQ(0, symlink((outside + "/target").c_str(), path.c_str()));
                 },
                 EEXIST, "a symbolic link", false},
        Occupant{"SymlinkToAFileOutside", [](const std::string& path, const std::string&, const std::string& outside) {
                     WriteText(outside + "/target", "precious");
                     ASSERT_EQ(0, symlink((outside + "/target").c_str(), path.c_str()));
                 },
                 EEXIST, "a symbolic link", false},
        Occupant{"StaleSocketOfAnotherUser", [](const std::string& path, const std::string&, const std::string&) {
                     // lchown changes the socket file itself. A socket owned by another uid is
                     // refused even though no one listens on it.
                     StaleSocket(path);
                     ASSERT_EQ(0, lchown(path.c_str(), kNobody, static_cast<gid_t>(-1)));
                 },
                 EEXIST, "a socket of uid 65534", true}),
    [](const testing::TestParamInfo<Occupant>& info) { return info.param.name; });
