/*
 * Runs the simulated device's service host on its own thread. One mutex, `lock`, guards the host,
 * the device and the records. The loop thread takes it and passes it to host.Run, and each caller
 * takes it before touching the device, then wakes the host so the loop notices the change. Stop is
 * final: later Start and Apply calls are refused. Records kept in memory are signalled through a
 * condition variable for WaitForRecords.
 */
#include "DeviceSim.h"

#include <cerrno>

#include "ErrnoText.h"

namespace sim {

DeviceSim::DeviceSim(std::string runtimeDir)
    : host("devicesim", std::move(runtimeDir), Device::ServiceNames()), device(host) {}

// Stop runs first, so the loop thread can no longer write to the file when it is closed.
DeviceSim::~DeviceSim() {
    Stop();
    if (recordFile != nullptr) (void)std::fclose(recordFile);
}

// Calling this again while running succeeds without doing anything. The host is opened and the
// device powered on before the thread exists, so the first periodic schedule is in place when the
// loop starts.
bool DeviceSim::Start(std::string& error) {
    std::lock_guard<std::mutex> guard(lock);
    if (running) return true;
    if (stopped) {
        error = "the simulator was stopped";
        return false;
    }
    if (!host.Open(error)) return false;
    device.PowerOn();
    running = true;
    thread = std::thread([this] {
        std::unique_lock<std::mutex> loopLock(lock);
        (void)host.Run(&loopLock);
    });
    return true;
}

// The lock is released before the join: the loop thread needs it to run and finish, so holding it
// while joining would wait forever. Closing the host happens only after the thread has ended.
void DeviceSim::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopped) return;
        stopped = true;
        host.Quit();
        host.Wake();
    }
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> guard(lock);
    host.Close();
    running = false;
}

// The file is opened before the lock is taken, so a slow open does not hold up the loop. A
// previous record file is closed and replaced.
bool DeviceSim::RecordTo(const std::string& path, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        error = "cannot write " + path + ": " + errno_text::Describe(errno);
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (recordFile != nullptr) (void)std::fclose(recordFile);
    recordFile = file;
    device.RecordTo(file);
    return true;
}

void DeviceSim::KeepRecords() {
    std::lock_guard<std::mutex> guard(lock);
    // Called on the loop's thread, which holds the lock.
    device.OnRecord([this](Record&& record) {
        records.push_back(std::move(record));
        recordsChanged.notify_all();
    });
}

std::vector<Record> DeviceSim::Records() const {
    std::lock_guard<std::mutex> guard(lock);
    return records;
}

// The predicate runs under the lock each time records change. After `timeout` the result is the
// predicate's last value.
bool DeviceSim::WaitForRecords(const std::function<bool(const std::vector<Record>&)>& predicate,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock);
    return recordsChanged.wait_for(guard, timeout, [&] { return predicate(records); });
}

// Running under the lock keeps the operation from racing the loop. The wake makes the loop pick up
// new timers and listening state.
bool DeviceSim::Apply(const Operation& operation) {
    std::lock_guard<std::mutex> guard(lock);
    if (stopped) return false;
    operation(device);
    host.Wake();
    return true;
}

bool DeviceSim::Execute(const std::string& line, std::string& error) {
    Step step;
    if (!ParseLine(line, step, error)) return false;
    switch (step.kind) {
        case Step::Nothing: return true;
        // The sleep blocks only the caller's thread, without holding the lock.
        case Step::Sleep: std::this_thread::sleep_for(std::chrono::milliseconds(step.sleepMs)); return true;
        case Step::Quit: error = "quit: only devicesim quits; stop the simulator instead"; return false;
        case Step::Help: error = "help: only devicesim prints the commands; see sim::CommandHelp()"; return false;
        case Step::Apply: break;
    }
    if (Apply(step.operation)) return true;
    error = "the simulator was stopped";
    return false;
}

void DeviceSim::SetEchoStream(std::FILE* stream) {
    std::lock_guard<std::mutex> guard(lock);
    device.SetEchoStream(stream);
}

int DeviceSim::RefusedPeers() const {
    std::lock_guard<std::mutex> guard(lock);
    return host.RefusedPeers();
}

}  // namespace sim
