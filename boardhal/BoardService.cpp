/*
 * Answers boardhal's requests on the service host's loop. Answer hands each request to Serve,
 * which admits it, handles subscriptions, then dispatches by service name to one handler per
 * service, and sends back a reply that carries a status word followed by any values. Car and coin
 * voltages reach clients both as GetVoltages replies and as events: a successful GetVoltages reply
 * is followed by an event with the same numbers. Periodic events run on a single host timer, which
 * KeepPublishing arms from the first voltage subscription and re-arms after each scheduled run;
 * Disconnected cancels it when no subscriber is left.
 */
#include "BoardService.h"

#include <algorithm>
#include <chrono>

#include "Conversions.h"
#include "Items.h"
#include "LogClient.h"
#include "Protocol.h"
#include "ServerNames.h"
#include "ServiceRoles.h"
#include "Status.h"
#include "Wire.h"

namespace board {

namespace {

using protocol::log_level::kError;
using protocol::log_level::kNotice;
using wire::Op;

using ipc::kVoltageTopic;
using ipc::NameOf;

// The request's arguments when it has at least `count` of them.
bool HasArgs(const ipc::Request& request, std::size_t count) { return request.args.size() >= count; }

// The payload is the status word first, then the values in order; kDone with values {124, 300}
// packs three words. The sequence ties the reply to its request, and the two fields an event uses
// for its topic are zero here.
std::vector<unsigned char> Reply(std::uint32_t sequence, int status, const std::vector<std::uint32_t>& values) {
    std::vector<std::uint32_t> words{static_cast<std::uint32_t>(status)};
    words.insert(words.end(), values.begin(), values.end());
    const std::vector<unsigned char> payload = wire::PackWords(words);
    return wire::Build(wire::MessageType::Reply, 0, 0, sequence, payload.data(), payload.size());
}

}  // namespace

std::vector<std::string> BoardService::ServiceNames() { return ipc::ServiceNames(); }

// The handlers capture `this`, which is why the destructor detaches them; outputs is built after
// availability, so the references it takes are already bound.
BoardService::BoardService(ipc::ServiceHost& host, Sysfs& sysfs, const Board& board, const Availability& availability)
    : host(host), sysfs(sysfs), board(board), availability(availability), outputs(sysfs, board, availability) {
    host.OnRequest([this](const ipc::Request& request) { Answer(request); });
    host.OnDisconnect([this](ipc::ConnectionId client) { Disconnected(client); });
}

BoardService::~BoardService() {
    // Detaching the handlers and cancelling the pending timer keeps the host from calling into a
    // destroyed service.
    host.OnRequest(nullptr);
    host.OnDisconnect(nullptr);
    if (publishTimer) host.Cancel(*publishTimer);
}

void BoardService::Answer(const ipc::Request& request) {
    Values values;
    const int status = Serve(request, values);
    host.Send(request.connection, Reply(request.sequence, status, values));
    // The event follows the reply, as on the device.
    if (status == status::kDone && request.op == static_cast<std::uint16_t>(Op::GetVoltages)) {
        // Only ServePower returns kDone for GetVoltages, and it fills values with car then coin,
        // so both indexes exist; the casts give back the same 16-bit numbers.
        PublishVoltages(static_cast<std::uint16_t>(values[0]), static_cast<std::uint16_t>(values[1]));
    }
}

int BoardService::Serve(const ipc::Request& request, Values& values) {
    ipc::Topic topic;
    // A nonzero result from Admit is the reply status as it stands, and no handler runs.
    // Subscriptions are handled before the service name is looked at.
    const int admitted = ipc::Admit(request, topic);
    if (admitted != 0) return admitted;
    if (request.op == static_cast<std::uint16_t>(Op::Subscribe)) return Subscribe(request.connection, topic);
    if (request.service == NameOf(e_ProcessUserInputHal)) return ServeUserInput(request);
    if (request.service == NameOf(e_ProcessPowerHal)) return ServePower(request, values);
    if (request.service == NameOf(e_ProcessAccelHal)) return ServeAccel(request);
    if (request.service == NameOf(e_ProcessSystemManager)) return ServeSystemManager(request);
    return status::kUnsupported;
}

int BoardService::ServeUserInput(const ipc::Request& request) {
    const ipc::ConnectionId client = request.connection;
    const auto& args = request.args;
    // Each operation checks its argument count first, so a short request gets kInvalid and Outputs
    // is not touched.
    switch (static_cast<Op>(request.op)) {
        case Op::SetDisplayMode:
            return HasArgs(request, 1) ? outputs.SetDisplayMode(client, args[0]) : status::kInvalid;
        case Op::SetCameraMode:
            return HasArgs(request, 2) ? outputs.SetCameraMode(client, args[0], args[1]) : status::kInvalid;
        case Op::EnterDarkMode: return HasArgs(request, 1) ? outputs.EnterDarkMode(client, args[0]) : status::kInvalid;
        case Op::SetBrightness:
            return HasArgs(request, 2) ? outputs.SetBrightness(client, args[0], args[1]) : status::kInvalid;
        case Op::SetCameraBrightness:
            return HasArgs(request, 2) ? outputs.SetCameraBrightness(client, args[0], args[1]) : status::kInvalid;
        // Accepted; the buttons' diagnostic mode needs the input devices.
        case Op::EnableDiagMode:
        case Op::DisableDiagMode: return status::kDone;
        default: return status::kUnsupported;
    }
}

int BoardService::ServePower(const ipc::Request& request, Values& values) {
    switch (static_cast<Op>(request.op)) {
        // Values are set only on success, so a failed read replies with the status word alone.
        case Op::GetVoltages: {
            std::uint16_t car = 0;
            std::uint16_t coin = 0;
            const int status = ReadVoltages(car, coin);
            if (status == status::kDone) values = {car, coin};
            return status;
        }
        default: return status::kUnsupported;
    }
}

int BoardService::ServeAccel(const ipc::Request& request) {
    if (static_cast<Op>(request.op) != Op::DoDiagnostics) return status::kUnsupported;
    // The board file must name an accelerometer and FindDevices must have found it.
    if (!board.accelerometer || !availability.accelerometer) return status::kNoDevice;
    double magnitudeG = 0;
    AttributeError fault;
    const int status = CheckAccelerometer(sysfs, *board.accelerometer, magnitudeG, fault);
    // A device error logs the fault. With a self-test only the verdict is logged, because no
    // magnitude was read. Otherwise the magnitude is logged whether it passed or not, and the
    // status goes back to the client either way.
    if (status == status::kDeviceError) {
        VIVU_LOG(kError, "accelerometer check: " << fault.Describe());
    } else if (board.accelerometer->selfTest) {
        VIVU_LOG(kNotice, "accelerometer self-test " << (status == status::kDone ? "passed" : "failed"));
    } else {
        VIVU_LOG(kNotice, "accelerometer reads " << magnitudeG << " g (at rest: 1 g within "
                                                 << board.accelerometer->toleranceG << ")");
    }
    return status;
}

int BoardService::ServeSystemManager(const ipc::Request& request) {
    if (static_cast<Op>(request.op) != Op::SetLogLevel) return status::kUnsupported;
    if (!HasArgs(request, 1)) return status::kInvalid;
    LogClient::Instance().Level(request.args[0]);
    return status::kDone;
}

int BoardService::Subscribe(ipc::ConnectionId client, ipc::Topic topic) {
    // The subscription is registered before KeepPublishing counts subscribers, so the first
    // voltage subscriber starts the timer; later ones find it already set.
    host.Subscribe(client, topic);
    if (topic == kVoltageTopic) KeepPublishing();
    return status::kDone;
}

int BoardService::ReadVoltages(std::uint16_t& car, std::uint16_t& coin) {
    // Both channels must be configured and present, or neither is read.
    if (!board.car || !board.coin || !availability.car || !availability.coin) return status::kNoDevice;
    double carVolts = 0;
    double coinVolts = 0;
    AttributeError fault = ReadVolts(sysfs, *board.car, carVolts);
    // Coin is read only when car succeeded, so fault holds the first failure.
    if (!fault.Failed()) fault = ReadVolts(sysfs, *board.coin, coinVolts);
    if (fault.Failed()) {
        // Logged once per run of failures: the first success clears the flag.
        if (!voltageFaultLogged) VIVU_LOG(kError, "voltages: " << fault.Describe());
        voltageFaultLogged = true;
        return status::kDeviceError;
    }
    voltageFaultLogged = false;
    // A converter reading of 1.24 V with multiplier 10 is 12.4 V at the input, which is 124 tenths
    // on the wire.
    car = WireVoltage(carVolts, board.car->multiplier, kCarUnitsPerVolt);
    coin = WireVoltage(coinVolts, board.coin->multiplier, kCoinUnitsPerVolt);
    return status::kDone;
}

void BoardService::PublishVoltages(std::uint16_t car, std::uint16_t coin) {
    VoltageStatusItem item;
    item.carVoltage = car;
    item.coinVoltage = coin;
    std::vector<unsigned char> payload(item.WireSize());
    item.Encode(payload.data());
    // The event carries the topic pair in its header and sequence 0, and it is published under
    // PowerHal's name.
    host.Publish(NameOf(e_ProcessPowerHal), kVoltageTopic,
                 wire::Build(wire::MessageType::Event, kVoltageTopic.first, kVoltageTopic.second, 0, payload.data(),
                             payload.size()));
}

bool BoardService::HasVoltageSubscribers() const {
    return host.SubscriberCount(NameOf(e_ProcessPowerHal), kVoltageTopic) > 0;
}

// One event per period from the first subscription on, each period counted
// from the last one's deadline so that the events keep their pace.
void BoardService::KeepPublishing() {
    // Already armed, or nobody listening: nothing to do.
    if (publishTimer || !HasVoltageSubscribers()) return;
    const auto now = ipc::ServiceHost::Clock::now();
    const auto period = std::chrono::milliseconds(board.voltagePeriodMs);
    // Deadlines keep their pace while they stay ahead. With a 1000 ms period, a last deadline of
    // 10.000 s and now at 10.003 s, the next deadline is 11.000 s. After an idle spell, or the
    // first time, when nextPublish is still the epoch, the count starts again from now plus the
    // period.
    nextPublish = nextPublish + period > now ? nextPublish + period : now + period;
    publishTimer = host.Schedule(nextPublish, [this] {
        // Cleared before PublishOnSchedule so that its call to KeepPublishing sees no timer and
        // arms the next one; otherwise the loop would stop after one event.
        publishTimer.reset();
        PublishOnSchedule();
    });
}

void BoardService::PublishOnSchedule() {
    // With no subscribers left the timer is not re-armed, and the loop ends here.
    if (!HasVoltageSubscribers()) return;
    std::uint16_t car = 0;
    std::uint16_t coin = 0;
    // A failed read skips this period's event, but the timer is still re-armed.
    if (ReadVoltages(car, coin) == status::kDone) PublishVoltages(car, coin);
    KeepPublishing();
}

void BoardService::Disconnected(ipc::ConnectionId client) {
    // Whatever this client's requests changed goes back through Outputs.
    outputs.PutBack(client);
    // With the last subscriber gone, nothing is due: the loop sleeps.
    if (publishTimer && !HasVoltageSubscribers()) {
        host.Cancel(*publishTimer);
        publishTimer.reset();
    }
}

}  // namespace board
