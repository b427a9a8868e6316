// boardhal's services: the same four as the simulator's (UserInputHal,
// PowerHal, AccelHal, SystemManager), answered from the board's kernel
// devices. It is the handler of a service host: each request is answered
// on the host's loop, a closed connection puts back what its client held,
// and voltage events are published while, and only while, someone is
// subscribed to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Devices.h"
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

    // The service is stopping: everything clients hold goes back.
    void PutEverythingBack() { outputs.PutEverythingBack(); }
    const Leases& Held() const { return outputs.Held(); }

private:
    using Values = std::vector<std::uint32_t>;

    void Answer(const ipc::Request& request);
    int Serve(const ipc::Request& request, Values& values);
    int ServeUserInput(const ipc::Request& request);
    int ServePower(const ipc::Request& request, Values& values);
    int ServeAccel(const ipc::Request& request);
    int ServeSystemManager(const ipc::Request& request);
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
    // Set while periodic voltage events are due: only with a subscriber.
    std::optional<ipc::ServiceHost::TimerId> publishTimer;
    ipc::ServiceHost::Clock::time_point nextPublish{};
    // A failing channel is logged when it starts failing, not every period.
    bool voltageFaultLogged = false;
};

}  // namespace board
