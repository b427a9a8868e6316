// The simulated device hosted on a thread of this process, for tests and
// benchmarks: its services in `runtimeDir`, its behaviour changed through
// the typed operations below (or a line of the script language), its
// request record kept in memory when asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "Record.h"
#include "Script.h"
#include "ServiceHost.h"

namespace sim {

class DeviceSim {
public:
    explicit DeviceSim(std::string runtimeDir);
    ~DeviceSim();
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    // Listens on every service and starts the service thread.
    bool Start(std::string& error);
    // Stops the thread, closes every connection and removes the sockets;
    // later operations are refused.
    void Stop();

    // Writes each served request as a line to `path` (flushed per line).
    bool RecordTo(const std::string& path, std::string& error);
    // Keeps each served request in memory for Records and WaitForRecords.
    void KeepRecords();
    std::vector<Record> Records() const;
    // Waits until `predicate` holds for the records, at most `timeout`.
    bool WaitForRecords(const std::function<bool(const std::vector<Record>&)>& predicate,
                        std::chrono::milliseconds timeout) const;

    // Runs `operation` on the device, in effect before this returns; false
    // once stopped.
    bool Apply(const Operation& operation);
    // Executes one line of the language (sleep pauses the caller). False with
    // `error` set when the line is not understood or the device stopped.
    bool Execute(const std::string& line, std::string& error);

    // The language's operations, typed. Each is in effect when it returns
    // true; false, as Execute's, once the simulator stopped (and for Start,
    // when the service cannot listen).
    [[nodiscard]] bool Refuse(wire::Op op, const Rule& rule = Rule{}) {
        return Apply([&](Device& d) { d.Refuse(op, rule); });
    }
    [[nodiscard]] bool Accept(wire::Op op) {
        return Apply([&](Device& d) { d.Accept(op); });
    }
    [[nodiscard]] bool AcceptAll() {
        return Apply([](Device& d) { d.AcceptAll(); });
    }
    [[nodiscard]] bool Delay(wire::Op op, unsigned ms) {
        return Apply([&](Device& d) { d.Delay(op, ms); });
    }
    [[nodiscard]] bool Silence(wire::Op op) {
        return Apply([&](Device& d) { d.Silence(op); });
    }
    [[nodiscard]] bool SetAccel(bool passes) {
        return Apply([&](Device& d) { d.SetAccel(passes); });
    }
    [[nodiscard]] bool SetVoltages(std::uint16_t car, std::uint16_t coin) {
        return Apply([&](Device& d) { d.SetVoltages(car, coin); });
    }
    [[nodiscard]] bool SetPublishing(const Publishing& publishing) {
        return Apply([&](Device& d) { d.SetPublishing(publishing); });
    }
    [[nodiscard]] bool PublishVoltages() {
        return Apply([](Device& d) { d.PublishVoltages(); });
    }
    [[nodiscard]] bool PressFront(const FrontPress& press) {
        return Apply([&](Device& d) { d.PressFront(press); });
    }
    [[nodiscard]] bool PressCamera(const CameraPress& press) {
        return Apply([&](Device& d) { d.PressCamera(press); });
    }
    [[nodiscard]] bool Drop(e_Process service) {
        return Apply([&](Device& d) { d.Drop(service); });
    }
    [[nodiscard]] bool Stop(e_Process service) {
        return Apply([&](Device& d) { d.Stop(service); });
    }
    [[nodiscard]] bool Start(e_Process service) {
        bool listening = false;
        return Apply([&](Device& d) { listening = d.Start(service); }) && listening;
    }
    [[nodiscard]] bool Restart(e_Process service, unsigned ms = 500) {
        return Apply([&](Device& d) { d.Restart(service, ms); });
    }
    [[nodiscard]] bool SendMalformed(e_Process service, Malformation kind, unsigned long burst = 1) {
        return Apply([&](Device& d) { d.SendMalformed(service, kind, burst); });
    }

    // Where `echo` writes (standard output by default).
    void SetEchoStream(std::FILE* stream);
    // Connections refused because the peer was another user.
    int RefusedPeers() const;
    const std::string& RuntimeDir() const { return host.Directory(); }

private:
    mutable std::mutex lock;
    mutable std::condition_variable recordsChanged;
    ServiceHost host;
    Device device;
    std::thread thread;
    bool running = false;
    bool stopped = false;
    std::vector<Record> records;
    std::FILE* recordFile = nullptr;
};

}  // namespace sim
