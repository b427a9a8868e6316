// The shared service host, driven by raw clients: what a program serving
// the device's services relies on beyond requests and replies (the
// simulator's own tests cover those).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "ServiceHost.h"
#include "SimulatedDevice.h"
#include "Wire.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testsupport::TempDir;

// The two halves of each topic are sent as the two Subscribe arguments, which the handler turns
// back into a topic.
constexpr ipc::Topic kTopicA{1, 0x0101};
constexpr ipc::Topic kTopicB{2, 0x0202};

// A host serving "Svc" on its own thread. Its handlers run on that thread
// under `lock`; the test reads what they saw under the same lock.
class HostOnAThread : public testing::Test {
protected:
    // scratch is declared before host, so it is already built when its path is handed to host
    // here.
    HostOnAThread() : host("servicehosttest", scratch.Path() + "/run", {"Svc"}) {}

    void SetUp() override {
        // Records the requesting connection, subscribes it when the request is a Subscribe with
        // exactly two arguments, and always replies with a zero status so the client's ReadStatus
        // returns.
        host.OnRequest([this](const ipc::Request& request) {
            requests.push_back(request.connection);
            if (request.op == static_cast<std::uint16_t>(wire::Op::Subscribe) && request.args.size() == 2) {
                host.Subscribe(request.connection, ipc::Topic(request.args[0], request.args[1]));
            }
            host.Send(request.connection, Reply(request.sequence));
            changed.notify_all();
        });
        host.OnDisconnect([this](ipc::ConnectionId id) {
            disconnected.push_back(id);
            changed.notify_all();
        });
        std::string error;
        // When Open fails the assertion ends SetUp before the thread starts, so TearDown finds
        // nothing to join.
        ASSERT_TRUE(host.Open(error)) << error;
        // The thread takes lock before Run and hands it in; the handlers run under it, so the test
        // reaches requests, disconnected and host only while holding lock.
        thread = std::thread([this] {
            std::unique_lock<std::mutex> held(lock);
            (void)host.Run(&held);
        });
    }

    void TearDown() override {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> held(lock);
                host.Quit();
                host.Wake();
            }
            // The join happens after the lock is released, since the host thread may need the lock
            // to finish.
            thread.join();
        }
    }

    static std::vector<unsigned char> Reply(std::uint32_t sequence) {
        // Four zero bytes of status, with the request's sequence echoed back so the client can
        // match the reply.
        unsigned char status[4] = {0, 0, 0, 0};
        return wire::Build(wire::MessageType::Reply, 0, 0, sequence, status, sizeof status);
    }

    // Runs `action` on the host under its lock, woken so it takes effect now.
    void OnHost(const std::function<void()>& action) {
        std::lock_guard<std::mutex> held(lock);
        action();
        host.Wake();
    }

    bool WaitUntil(const std::function<bool()>& predicate) {
        std::unique_lock<std::mutex> held(lock);
        // With a predicate, wait_for returns the predicate's last value, so false means the
        // condition still did not hold after 5 s.
        return changed.wait_for(held, 5s, predicate);
    }

    std::string SocketPath() const { return host.Directory() + "/Svc"; }

    TempDir scratch;
    std::mutex lock;
    std::condition_variable changed;
    ipc::ServiceHost host;
    std::thread thread;
    std::vector<ipc::ConnectionId> requests;
    std::vector<ipc::ConnectionId> disconnected;
};

// Leaving this scope closes first's connection before second connects; the single disconnect must
// carry the id first's request came with, which differs from second's.
TEST_F(HostOnAThread, EachClosedConnectionIsToldOnceUnderTheIdItsRequestsCameWith) {
    int status = -1;
    {
        testsupport::RawClient first(SocketPath());
        ASSERT_TRUE(first.Request(wire::Op::SetDisplayMode, 1, {11}));
        ASSERT_TRUE(first.ReadStatus(5s, status));
    }
    testsupport::RawClient second(SocketPath());
    ASSERT_TRUE(second.Request(wire::Op::SetDisplayMode, 2, {11}));
    ASSERT_TRUE(second.ReadStatus(5s, status));

    ASSERT_TRUE(WaitUntil([this] { return disconnected.size() == 1; }));
    std::lock_guard<std::mutex> held(lock);
    ASSERT_EQ(2u, requests.size());
    EXPECT_NE(requests[0], requests[1]);
    EXPECT_THAT(disconnected, ElementsAre(requests[0]));
}

TEST_F(HostOnAThread, AConnectionDroppedByTheHostIsToldToo) {
    testsupport::RawClient client(SocketPath());
    int status = -1;
    ASSERT_TRUE(client.Request(wire::Op::SetDisplayMode, 1, {11}));
    ASSERT_TRUE(client.ReadStatus(5s, status));
    // Drops by service name, from the host's side; both the disconnect callback and the client
    // must see the close.
    OnHost([this] { host.Drop("Svc"); });
    EXPECT_TRUE(WaitUntil([this] { return disconnected.size() == 1; }));
    EXPECT_TRUE(client.ClosedByPeer(5s));
}

TEST_F(HostOnAThread, SubscriberCountFollowsSubscriptionsAndDepartures) {
    testsupport::RawClient a(SocketPath());
    testsupport::RawClient b(SocketPath());
    testsupport::RawClient other(SocketPath());
    int status = -1;
    // a and b subscribe to topic A and other to topic B; a service the host does not serve counts
    // no subscribers, and a's departure brings A's count down to 1.
    for (auto* client : {&a, &b}) {
        ASSERT_TRUE(client->Request(wire::Op::Subscribe, 1, {kTopicA.first, kTopicA.second}));
        ASSERT_TRUE(client->ReadStatus(5s, status));
    }
    ASSERT_TRUE(other.Request(wire::Op::Subscribe, 1, {kTopicB.first, kTopicB.second}));
    ASSERT_TRUE(other.ReadStatus(5s, status));
    OnHost([this] {
        EXPECT_EQ(2u, host.SubscriberCount("Svc", kTopicA));
        EXPECT_EQ(1u, host.SubscriberCount("Svc", kTopicB));
        EXPECT_EQ(0u, host.SubscriberCount("Elsewhere", kTopicA));
    });
    a.Close();
    ASSERT_TRUE(WaitUntil([this] { return disconnected.size() == 1; }));
    OnHost([this] { EXPECT_EQ(1u, host.SubscriberCount("Svc", kTopicA)); });
}

TEST_F(HostOnAThread, ACancelledTimerNeverRunsWhileTheOthersDo) {
    bool cancelledRan = false;
    bool laterRan = false;
    OnHost([&] {
        const auto soon = ipc::ServiceHost::Clock::now() + 20ms;
        const auto cancelled = host.Schedule(soon, [&] { cancelledRan = true; });
        (void)host.Schedule(soon + 30ms, [&] {
            laterRan = true;
            changed.notify_all();
        });
        host.Cancel(cancelled);
        host.Cancel(cancelled);  // a spent id is harmless
    });
    // laterRan is set on the host thread and read here in the predicate, under lock on both sides.
    ASSERT_TRUE(WaitUntil([&] { return laterRan; }));
    std::lock_guard<std::mutex> held(lock);
    EXPECT_FALSE(cancelledRan);
}

}  // namespace
