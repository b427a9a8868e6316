// A simulated device: the platform services that DiagnosticsCli talks to,
// served over the same runtime directory and wire format as the real
// platform. It runs on its own thread, so a test can host it in-process, and
// it is steered by a line-oriented language (see Execute and the README).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

// One served request, as the record file shows it.
struct Record {
    long long timeMs = 0;  // CLOCK_MONOTONIC, milliseconds
    std::string endpoint;
    std::string service;
    std::string op;
    std::vector<std::uint32_t> args;
    std::string reply;  // "0", "1", "0 126 305", "none" when never answered

    std::string Line() const;
};

class DeviceSim {
public:
    // Services are served in `runtimeDir`, created with mode 0700 if absent.
    explicit DeviceSim(std::string runtimeDir);
    ~DeviceSim();
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    // Listens on every service and starts the service thread.
    bool Start(std::string& error);
    // Stops the thread, closes every connection and removes the sockets.
    void Stop();

    // Writes each served request as a line to `path` (flushed per line).
    bool RecordTo(const std::string& path, std::string& error);

    // Executes one line of the language. Blank lines and comments (#) are
    // fine. False with `error` set when the line is not understood.
    bool Execute(const std::string& line, std::string& error);

    // Where `echo` writes (standard output by default).
    void SetEchoStream(std::FILE* stream) { echoStream = stream; }

    std::vector<Record> Records() const;
    // Waits until `predicate` holds for the records, at most `timeout`.
    bool WaitForRecords(const std::function<bool(const std::vector<Record>&)>& predicate,
                        std::chrono::milliseconds timeout) const;
    // Connections refused because the peer was another user.
    int RefusedPeers() const;
    const std::string& RuntimeDir() const { return directory; }

    static const char* const kServices[];

private:
    using Clock = std::chrono::steady_clock;
    using Action = std::function<void()>;

    struct Client {
        int fd = -1;
        std::string endpoint = "?";
        std::set<std::pair<std::uint16_t, std::uint16_t>> subscriptions;
        std::deque<std::vector<unsigned char>> outbox;
    };
    struct Service {
        std::string name;
        int listenFd = -1;
        std::vector<std::unique_ptr<Client>> clients;
    };
    struct Rule {
        enum Kind { Always, Arguments, NthCall } kind = Always;
        std::vector<std::uint32_t> args;
        unsigned call = 0;
        int status = 1;
    };
    struct OpState {
        std::vector<Rule> rules;
        unsigned calls = 0;
        int delayMs = 0;  // < 0: never answer
    };

    void Loop();
    void Schedule(Clock::time_point when, Action action);
    void RunDueActions();
    void Wake();

    bool Parse(const std::vector<std::string>& words, std::string& error);
    bool ParseButton(const std::vector<std::string>& words, bool camera, std::string& error);
    bool ParseRule(const std::vector<std::string>& words, std::string& error);

    bool OpenService(Service& service, std::string& error);
    void CloseService(Service& service);
    void AcceptClients(Service& service);
    // Returns false when the client is gone.
    bool ReadFromClient(Service& service, Client& client);
    bool FlushClient(Client& client);
    void HandleRequest(Service& service, Client& client, std::uint16_t opCode, std::uint32_t sequence,
                       const std::vector<std::uint32_t>& args);
    int Evaluate(std::uint16_t opCode, const std::vector<std::uint32_t>& args);
    void Reply(int clientFd, std::uint32_t sequence, int status, const std::vector<std::uint32_t>& outputs);
    Client* FindClient(int fd);
    void Publish(const std::string& serviceName, std::uint16_t group, std::uint16_t itemId,
                 const std::vector<unsigned char>& payload);
    void PublishVoltage();
    void SchedulePeriodicVoltage(unsigned generation);
    void SendMalformed(const std::string& serviceName, const std::string& kind);
    void AddRecord(Record record);
    Service* FindService(const std::string& name);

    std::string directory;
    bool createdDirectory = false;
    std::thread thread;
    int wakePipe[2] = {-1, -1};
    bool running = false;
    std::FILE* echoStream = stdout;

    mutable std::mutex lock;
    mutable std::condition_variable recordsChanged;
    std::vector<Service> services;
    std::map<std::uint16_t, OpState> ops;
    std::multimap<std::pair<Clock::time_point, std::uint64_t>, Action> timers;
    std::uint64_t timerSequence = 0;
    bool stopRequested = false;

    bool accelPasses = true;
    std::uint16_t carVoltage = 126;
    std::uint16_t coinVoltage = 305;
    bool publishOnRequest = true;
    unsigned publishPeriodMs = 1000;
    unsigned publishGeneration = 0;
    unsigned logLevel = 0;

    std::vector<Record> records;
    std::FILE* recordFile = nullptr;
    int refusedPeers = 0;
};

}  // namespace sim
