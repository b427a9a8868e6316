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

    void Refuse(wire::Op op, const Rule& rule = Rule{}) {
        Apply([&](Device& d) { d.Refuse(op, rule); });
    }
    void Accept(wire::Op op) {
        Apply([&](Device& d) { d.Accept(op); });
    }
    void AcceptAll() {
        Apply([](Device& d) { d.AcceptAll(); });
    }
    void Delay(wire::Op op, unsigned ms) {
        Apply([&](Device& d) { d.Delay(op, ms); });
    }
    void Silence(wire::Op op) {
        Apply([&](Device& d) { d.Silence(op); });
    }
    void SetAccel(bool passes) {
        Apply([&](Device& d) { d.SetAccel(passes); });
    }
    void SetVoltages(std::uint16_t car, std::uint16_t coin) {
        Apply([&](Device& d) { d.SetVoltages(car, coin); });
    }
    void SetPublishing(const Publishing& publishing) {
        Apply([&](Device& d) { d.SetPublishing(publishing); });
    }
    void PublishVoltages() {
        Apply([](Device& d) { d.PublishVoltages(); });
    }
    void PressFront(const FrontPress& press) {
        Apply([&](Device& d) { d.PressFront(press); });
    }
    void PressCamera(const CameraPress& press) {
        Apply([&](Device& d) { d.PressCamera(press); });
    }
    void Drop(e_Process service) {
        Apply([&](Device& d) { d.Drop(service); });
    }
    void Stop(e_Process service) {
        Apply([&](Device& d) { d.Stop(service); });
    }
    void Start(e_Process service) {
        Apply([&](Device& d) { d.Start(service); });
    }
    void Restart(e_Process service, unsigned ms = 500) {
        Apply([&](Device& d) { d.Restart(service, ms); });
    }
    void SendMalformed(e_Process service, Malformation kind, unsigned long burst = 1) {
        Apply([&](Device& d) { d.SendMalformed(service, kind, burst); });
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
