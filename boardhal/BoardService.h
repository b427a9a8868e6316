// boardhal's services: the same four as the simulator's (UserInputHal,
// PowerHal, AccelHal, SystemManager), answered from the board's kernel
// devices. It is the handler of a service host: each request is answered
// on the host's loop, a closed connection puts back what its client held,
// voltage events are published while, and only while, someone is
// subscribed to them, and button events whenever a button is pressed or
// released, whether the diagnostic mode is on or not (as the device does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Devices.h"
#include "Inputs.h"
#include "Outputs.h"
#include "ServiceHost.h"
#include "Sysfs.h"

namespace board {

class BoardService {
public:
    static std::vector<std::string> ServiceNames();

    // Answers the host's requests from now on. Everything given must
    // outlive the service.
    BoardService(ipc::ServiceHost& host, Sysfs& sysfs, const Board& board, const Availability& availability);
    // The host may outlive the service: it forgets the handlers.
    ~BoardService();
    BoardService(const BoardService&) = delete;
    BoardService& operator=(const BoardService&) = delete;

    // Opens the input devices of the buttons; one line for each that is
    // not there (it is opened when it comes).
    std::vector<std::string> StartInputs() { return inputs.Start(); }
    // Told of every grab and release of an input device.
    void OnGrab(Inputs::GrabObserver observer) { inputs.OnGrab(std::move(observer)); }

    // The service is stopping: everything clients hold goes back.
    void PutEverythingBack();
    const Leases& Held() const { return outputs.Held(); }

private:
    using Values = std::vector<std::uint32_t>;

    void Answer(const ipc::Request& request);
    int Serve(const ipc::Request& request, Values& values);
    int ServeUserInput(const ipc::Request& request);
    int ServePower(const ipc::Request& request, Values& values);
    int ServeAccel(const ipc::Request& request);
    int ServeSystemManager(const ipc::Request& request);
    int SetDiagMode(ipc::ConnectionId client, bool on);
    void PublishButton(const ButtonEvent& event);
    int Subscribe(ipc::ConnectionId client, ipc::Topic topic);
    int ReadVoltages(std::uint16_t& car, std::uint16_t& coin);
    void PublishVoltages(std::uint16_t car, std::uint16_t coin);
    void KeepPublishing();
    void PublishOnSchedule();
    bool HasVoltageSubscribers() const;
    void Disconnected(ipc::ConnectionId client);

    ipc::ServiceHost& host;
    Sysfs& sysfs;
    const Board& board;
    const Availability& availability;
    Outputs outputs;
    Inputs inputs;
    // The client in the diagnostic mode: it holds the front panel's input
    // devices grabbed, as it holds an LED it changed.
    std::optional<ipc::ConnectionId> diagModeHolder;
    // Set while periodic voltage events are due: only with a subscriber.
    std::optional<ipc::ServiceHost::TimerId> publishTimer;
    ipc::ServiceHost::Clock::time_point nextPublish{};
    // A failing channel is logged when it starts failing, not every period.
    bool voltageFaultLogged = false;
};

}  // namespace board
