/*
 * A simulated device that answers the service host's requests and publishes events. The
 * constructor routes every request to Answer. Answer admits the request through ipc::Admit,
 * applies that operation's refusal rules and the accelerometer setting, performs the accepted
 * operation's effect, records the request, and then replies at once, later, or never.
 * Per-operation state lives in `ops`, keyed by operation code and created with defaults on first
 * use. Timed work (periodic voltages, delayed events, replies and restarts) goes through
 * host.Schedule. A generation counter makes outdated periodic chains stop by themselves.
 */
#include "Device.h"

#include <algorithm>
#include <ctime>

#include "Protocol.h"
#include "ServiceRoles.h"

namespace sim {

namespace {

using ipc::kCameraTopic;
using ipc::kFrontPanelTopic;
using ipc::kVoltageTopic;
using ipc::NameOf;

long long MonotonicMs() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for CLOCK_MONOTONIC
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The payload is the status word followed by at most two outputs; further outputs are dropped.
// Example: status 0 with outputs {126, 305} gives a 12-byte payload.
std::vector<unsigned char> ReplyRecord(std::uint32_t sequence, int status, const std::vector<std::uint32_t>& outputs) {
    unsigned char payload[4 * 3];  // status, then at most two outputs
    wire::PutU32(payload, static_cast<std::uint32_t>(status));
    std::size_t size = 4;
    for (std::size_t i = 0; i < outputs.size() && size < sizeof payload; ++i, size += 4) {
        wire::PutU32(payload + size, outputs[i]);
    }
    return wire::Build(wire::MessageType::Reply, 0, 0, sequence, payload, size);
}

}  // namespace

std::vector<std::string> Device::ServiceNames() { return ipc::ServiceNames(); }

Device::Device(ServiceHost& host) : host(host) {
    host.OnRequest([this](const Request& request) { Answer(request); });
}

// Starts the periodic chain for the current generation without bumping it.
void Device::PowerOn() { SchedulePeriodicVoltage(publishGeneration); }

// Rules accumulate, and Evaluate applies the first one that matches, in the order they were added.
void Device::Refuse(wire::Op op, const Rule& rule) { ops[static_cast<std::uint16_t>(op)].rules.push_back(rule); }

// Clears only the rules; the operation's delay and call count are kept.
void Device::Accept(wire::Op op) { ops[static_cast<std::uint16_t>(op)].rules.clear(); }

void Device::AcceptAll() {
    // Only operations that already have an entry have their rules cleared.
    for (auto& entry : ops) entry.second.rules.clear();
    accelPasses = true;
}

void Device::Delay(wire::Op op, unsigned ms) { ops[static_cast<std::uint16_t>(op)].delayMs = static_cast<int>(ms); }

// A negative delay means the request is still evaluated and recorded, but never answered.
void Device::Silence(wire::Op op) { ops[static_cast<std::uint16_t>(op)].delayMs = -1; }

void Device::SetAccel(bool passes) { accelPasses = passes; }

void Device::SetVoltages(std::uint16_t car, std::uint16_t coin) {
    carVoltage = car;
    coinVoltage = coin;
}

// Bumping the generation makes any callback already scheduled for the old one return without
// publishing. Example: a pending callback for generation 3 does nothing once this makes it 4. A
// fresh chain then starts with the new period.
void Device::SetPublishing(const Publishing& wanted) {
    publishing = wanted;
    SchedulePeriodicVoltage(++publishGeneration);
}

void Device::PublishVoltages() {
    VoltageStatusItem item;
    item.carVoltage = carVoltage;
    item.coinVoltage = coinVoltage;
    Publish(kVoltageTopic, item, 0, 1);
}

// Each firing reschedules itself, so events are spaced periodMs apart, measured from when each one
// runs. A period of 0 or a stale generation ends the chain.
void Device::SchedulePeriodicVoltage(unsigned generation) {
    if (publishing.periodMs == 0 || generation != publishGeneration) return;
    host.Schedule(ServiceHost::Clock::now() + std::chrono::milliseconds(publishing.periodMs), [this, generation] {
        if (generation != publishGeneration) return;
        PublishVoltages();
        SchedulePeriodicVoltage(generation);
    });
}

void Device::PressFront(const FrontPress& press) {
    FrontPanelInputItem item;
    item.button = press.button;
    item.state = press.up;
    item.fromHardware = press.hardware;
    item.ticks.Value(press.ticks);
    Publish(kFrontPanelTopic, item, press.afterMs, press.burst);
}

void Device::PressCamera(const CameraPress& press) {
    CameraButtonInputItem item;
    item.port = press.port;
    item.button = press.button;
    item.state = press.up;
    item.ticks.Value(press.ticks);
    Publish(kCameraTopic, item, press.afterMs, press.burst);
}

// The voltage topic is published by the power service and every other topic by the user-input
// service. The lambda holds copies of the record, service and topic, so a delayed send uses the
// values from this call. `burst` copies are sent back to back.
void Device::Publish(Topic topic, const Item& item, unsigned afterMs, unsigned long burst) {
    std::vector<unsigned char> payload(item.WireSize());
    item.Encode(payload.data());
    const std::string& service = topic == kVoltageTopic ? NameOf(e_ProcessPowerHal) : NameOf(e_ProcessUserInputHal);
    auto record = wire::Build(wire::MessageType::Event, topic.first, topic.second, 0, payload.data(), payload.size());
    auto send = [this, service, topic, record, burst] {
        for (unsigned long n = 0; n < burst; ++n) host.Publish(service, topic, record);
    };
    if (afterMs == 0) {
        send();
    } else {
        host.Schedule(ServiceHost::Clock::now() + std::chrono::milliseconds(afterMs), send);
    }
}

void Device::Drop(e_Process service) { host.Drop(NameOf(service)); }

void Device::Stop(e_Process service) { host.Unlisten(NameOf(service)); }

// On failure the host's error text goes to standard error with a "devicesim:" prefix.
bool Device::Start(e_Process service) {
    std::string error;
    if (host.Listen(NameOf(service), error)) return true;
    (void)std::fprintf(stderr, "devicesim: %s\n", error.c_str());
    return false;
}

// Stops listening now and listens again `ms` later. The later Start's result is discarded; it
// still reports its own failure on standard error.
void Device::Restart(e_Process service, unsigned ms) {
    Stop(service);
    host.Schedule(ServiceHost::Clock::now() + std::chrono::milliseconds(ms), [this, service] { (void)Start(service); });
}

void Device::Echo(const std::string& text) {
    (void)std::fprintf(echoStream, "%s\n", text.c_str());
    (void)std::fflush(echoStream);
}

void Device::SendMalformed(e_Process service, Malformation kind, unsigned long burst) {
    for (unsigned long n = 0; n < burst; ++n) SendMalformedOnce(NameOf(service), kind);
}

// One bad record goes to every current subscriber of `service`, with the topic taken from that
// subscription. Empty leaves `record` empty, so a zero-length message is sent. BadMagic and
// UnknownType damage a record that is otherwise well formed. Oversized declares a payload
// kMaxPayload + 64 bytes long, which Parse rejects as Oversized.
void Device::SendMalformedOnce(const std::string& service, Malformation kind) {
    const unsigned char three[3] = {1, 2, 3};
    for (const auto& subscriber : host.Subscribers(service)) {
        const Topic topic = subscriber.second;
        std::vector<unsigned char> record;
        if (kind == Malformation::Short) {
            record = {0x56, 0x49, 0x01, 0x04, 0x00};
        } else if (kind == Malformation::Oversized) {
            const std::vector<unsigned char> big(wire::kMaxPayload + 64, 0xAB);
            record = wire::Build(wire::MessageType::Event, topic.first, topic.second, 0, big.data(), big.size());
        } else if (kind == Malformation::Unsubscribed) {
            record = wire::Build(wire::MessageType::Event, 99, 0x9999, 0, three, 3);
        } else if (kind != Malformation::Empty) {  // empty: a zero-length record from a live peer
            // A known item with the wrong number of bytes, maybe with a bad header field too.
            record = wire::Build(wire::MessageType::Event, topic.first, topic.second, 0, three, 3);
            if (kind == Malformation::BadMagic) record[0] = 0xDE;
            if (kind == Malformation::UnknownType) record[3] = 0x7F;
        }
        host.Send(subscriber.first, record);
    }
}

// A non-zero admission status is returned before the call counter moves, so NthCall counts only
// admitted requests. Example: with OnCall(2), the first admitted request makes calls 1 and passes,
// and the second makes it 2 and gets the rule's status. An Arguments rule matches when the
// request's arguments start with the rule's: {1} matches {1, 7} but not {2}.
int Device::Evaluate(const Request& request, OpState& state) const {
    const auto op = static_cast<wire::Op>(request.op);
    Topic topic;
    const int admitted = ipc::Admit(request, topic);
    if (admitted != 0) return admitted;
    ++state.calls;
    for (const Rule& rule : state.rules) {
        const auto& args = request.args;
        const bool applies = rule.kind == Rule::Always || (rule.kind == Rule::NthCall && state.calls == rule.call) ||
                             (rule.kind == Rule::Arguments && args.size() >= rule.args.size() &&
                              std::equal(rule.args.begin(), rule.args.end(), args.begin()));
        if (applies) return rule.status;
    }
    // With no rule matching, DoDiagnostics fails with 1 while the accelerometer is set to fail.
    if (op == wire::Op::DoDiagnostics && !accelPasses) return 1;
    return 0;
}

// The effects of an accepted request take place now, even when the reply is delayed or never sent:
// a subscription is registered, or the log level changes, at once. `outputs` is shared with Note
// and is captured into the reply here, so later changes to the voltages do not alter a pending
// reply.
void Device::Answer(const Request& request) {
    OpState& state = ops[request.op];
    const int status = Evaluate(request, state);
    const auto op = static_cast<wire::Op>(request.op);
    outputs.clear();
    if (status == 0 && op == wire::Op::Subscribe) {
        host.Subscribe(request.connection, Topic(request.args[0], request.args[1]));
    } else if (status == 0 && op == wire::Op::GetVoltages) {
        outputs = {carVoltage, coinVoltage};
    } else if (status == 0 && op == wire::Op::SetLogLevel && !request.args.empty()) {
        logLevel = request.args[0];
    }
    const int delayMs = state.delayMs;
    // The request is recorded before any reply is sent. A silenced operation is recorded with no
    // reply.
    if (recordFile != nullptr || recordSink) Note(request, status, delayMs >= 0);
    if (delayMs < 0) return;

    // The voltage event after an accepted GetVoltages is sent only after the reply, whether that
    // reply is immediate or delayed.
    const bool publishAfter = op == wire::Op::GetVoltages && status == 0 && publishing.onRequest;
    if (delayMs == 0) {
        host.Send(request.connection, ReplyRecord(request.sequence, status, outputs));
        if (publishAfter) PublishVoltages();
        return;
    }
    // Addressed by connection id: a client that left meanwhile gets nothing,
    // and neither does a newer one that got its descriptor number.
    auto answer = [this, id = request.connection, reply = ReplyRecord(request.sequence, status, outputs),
                   publishAfter] {
        host.Send(id, reply);
        if (publishAfter) PublishVoltages();
    };
    host.Schedule(ServiceHost::Clock::now() + std::chrono::milliseconds(delayMs), answer);
}

// The reply text is "none" when unanswered; otherwise it is the status followed by any outputs,
// such as "0 126 305". The file line is written and flushed before the record is moved into the
// sink.
void Device::Note(const Request& request, int status, bool answered) {
    char opName[16];
    sim::Record record{MonotonicMs(),
                       request.endpoint,
                       request.service,
                       wire::OpName(request.op, opName),
                       std::vector<unsigned long>(request.args.begin(), request.args.end()),
                       "none"};
    if (answered) {
        record.reply = std::to_string(status);
        for (std::uint32_t value : outputs) record.reply += ' ' + std::to_string(value);
    }
    if (recordFile != nullptr) {
        (void)std::fprintf(recordFile, "%s\n", record.Line().c_str());
        (void)std::fflush(recordFile);
    }
    if (recordSink) recordSink(std::move(record));
}

}  // namespace sim
