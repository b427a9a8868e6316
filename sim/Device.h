// The simulated device: what its services answer and publish. Its
// behaviour is changed through typed operations (the script language and
// in-process tests both end up here); every request it serves can be
// recorded. It runs on its host's loop: call it from there, or under the
// lock that the loop holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Items.h"
#include "Record.h"
#include "ServerNames.h"
#include "ServiceHost.h"
#include "Wire.h"

namespace sim {

// The simulator serves on the platform's shared service host.
using ipc::ConnectionId;
using ipc::Request;
using ipc::ServiceHost;
using ipc::Topic;

// When a refusal applies to a request of its operation.
struct Rule {
    enum Kind { Always, Arguments, NthCall } kind = Always;
    std::vector<std::uint32_t> args;  // Arguments: the request's first arguments
    unsigned call = 0;                // NthCall: counted from 1
    int status = 1;                   // what the refused request gets

    static Rule Refused(int status = 1) { return Rule{Always, {}, 0, status}; }
    static Rule WhenArguments(std::vector<std::uint32_t> args, int status = 1) {
        return Rule{Arguments, std::move(args), 0, status};
    }
    static Rule OnCall(unsigned n, int status = 1) { return Rule{NthCall, {}, n, status}; }
};

struct Publishing {
    bool onRequest = true;     // an event follows each accepted GetVoltages
    unsigned periodMs = 1000;  // 0: no periodic events
};

struct FrontPress {
    FrontPanelInputItem::e_Button button = FrontPanelInputItem::e_ButtonPower;
    bool up = true;
    bool hardware = true;
    std::uint16_t ticks = 0;
    unsigned afterMs = 0;
    unsigned long burst = 1;  // events sent back to back
};

struct CameraPress {
    e_CameraPort port = e_CameraPortFront;
    CameraButtonInputItem::e_CameraButton button = CameraButtonInputItem::e_CameraButtonSnapshot;
    bool up = true;
    std::uint16_t ticks = 0;
    unsigned afterMs = 0;
    unsigned long burst = 1;
};

// Bad messages a service can send its subscribers.
enum class Malformation { Short, Empty, BadMagic, UnknownType, Oversized, Unsubscribed, BadSize };

class Device {
public:
    static std::vector<std::string> ServiceNames();

    // Answers the host's requests from now on.
    explicit Device(ServiceHost& host);
    // Starts the periodic publishing; call once the host is open.
    void PowerOn();

    void Refuse(wire::Op op, const Rule& rule);
    void Accept(wire::Op op);
    void AcceptAll();  // also lets the accelerometer pass again
    void Delay(wire::Op op, unsigned ms);
    void Silence(wire::Op op);
    void SetAccel(bool passes);
    void SetVoltages(std::uint16_t car, std::uint16_t coin);
    void SetPublishing(const Publishing& wanted);
    void PublishVoltages();
    void PressFront(const FrontPress& press);
    void PressCamera(const CameraPress& press);
    void Drop(e_Process service);
    void Stop(e_Process service);
    // False (said on standard error) when the service cannot listen.
    [[nodiscard]] bool Start(e_Process service);
    void Restart(e_Process service, unsigned ms = 500);
    void SendMalformed(e_Process service, Malformation kind, unsigned long burst = 1);
    void Echo(const std::string& text);

    void SetEchoStream(std::FILE* stream) { echoStream = stream; }
    // Each served request is written to `file` (flushed per line; not owned).
    void RecordTo(std::FILE* file) { recordFile = file; }
    // Each served request is also handed to `sink`.
    void OnRecord(std::function<void(Record&&)> sink) { recordSink = std::move(sink); }

private:
    struct OpState {
        std::vector<Rule> rules;
        unsigned calls = 0;
        int delayMs = 0;  // < 0: never answer
    };

    void Answer(const Request& request);
    int Evaluate(const Request& request, OpState& state) const;
    void Note(const Request& request, int status, bool answered);
    void Publish(Topic topic, const Item& item, unsigned afterMs, unsigned long burst);
    void SchedulePeriodicVoltage(unsigned generation);
    void SendMalformedOnce(const std::string& service, Malformation kind);

    ServiceHost& host;
    std::map<std::uint16_t, OpState> ops;
    bool accelPasses = true;
    std::uint16_t carVoltage = 126;
    std::uint16_t coinVoltage = 305;
    Publishing publishing;
    unsigned publishGeneration = 0;
    std::uint32_t logLevel = 0;
    std::FILE* echoStream = stdout;
    std::FILE* recordFile = nullptr;
    std::function<void(sim::Record&&)> recordSink;
    std::vector<std::uint32_t> outputs;
};

}  // namespace sim
