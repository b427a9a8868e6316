// How events reach a process that writes one line per event, for the event
// figures. The figure and its floor take the same route from the same
// sender: a minimal UserInputHal of the driver (a thread that answers every
// request and publishes to its subscribers) to DiagnosticsCli -f, and to the
// bare reader `bench_floor reader`, which subscribes the same way. The
// breakdown adds the simulator: its UserInputHal to DiagnosticsCli -f.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "E2e.h"
#include "Items.h"
#include "Protocol.h"
#include "Socket.h"
#include "Wire.h"

namespace e2e {

using bench::Child;
using bench::NowNs;

// The front-panel subscription's group and item id.
constexpr std::uint16_t kFrontPanelGroup = protocol::kFrontPanelInput.group;
constexpr std::uint16_t kFrontPanelItem = protocol::kFrontPanelInput.itemId;

inline std::vector<unsigned char> EventRecord(unsigned ticks, unsigned button) {
    FrontPanelInputItem item;
    item.fromHardware = true;
    item.state = true;
    item.button = static_cast<FrontPanelInputItem::e_Button>(button);
    item.ticks.Value(static_cast<std::uint16_t>(ticks));
    unsigned char payload[6];
    item.Encode(payload);
    return wire::Build(wire::MessageType::Event, kFrontPanelGroup, kFrontPanelItem, 0, payload, sizeof payload);
}

// A thread of this driver that, woken through a pipe as a service's thread
// is, runs publishing jobs: `count` event records, the j-th with ticks
// first + j / block, each handed to `send`. (The simulator's route differs:
// the simulator publishes on the thread that calls it, this driver's own.)
class Publisher {
public:
    using SendFunction = std::function<bool(const std::vector<unsigned char>&)>;
    virtual ~Publisher() {
        stop.store(true);
        Poke();
        if (thread.joinable()) thread.join();
        for (int fd : wake) {
            if (fd >= 0) close(fd);
        }
    }
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Queues a job; returns at once.
    bool Publish(unsigned first, long count, long block) {
        if (!thread.joinable()) return false;
        {
            std::lock_guard<std::mutex> guard(lock);
            jobs.push_back(Job{first, count, block});
        }
        return Poke();
    }
    bool Failed() const { return failed.load(); }

protected:
    // Called on the thread with every wake-up, before the jobs run; a
    // service uses it to accept and answer its clients.
    virtual void Serve(const std::vector<pollfd>& /*ready*/) {}
    virtual void AddWatched(std::vector<pollfd>& /*fds*/) {}

    void Run() {
        std::vector<pollfd> fds;
        while (!stop.load()) {
            fds.assign(1, pollfd{wake[0], POLLIN, 0});
            AddWatched(fds);
            if (poll(fds.data(), fds.size(), 1000) <= 0) continue;  // bounded; re-checks stop
            if (fds[0].revents != 0) {
                char drain[64];
                while (read(wake[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {}
            }
            Serve(fds);
            std::vector<Job> todo;
            {
                std::lock_guard<std::mutex> guard(lock);
                todo.swap(jobs);
            }
            for (const Job& job : todo) {
                for (long j = 0; j < job.count && !stop.load(); ++j) {
                    if (!sendRecord(EventRecord(job.first + static_cast<unsigned>(j / job.block), 0))) {
                        failed.store(true);
                        break;
                    }
                }
            }
        }
    }
    // Derived classes start the thread themselves once their state exists.
    Publisher() = default;
    void StartThread(SendFunction send) {
        sendRecord = std::move(send);
        if (pipe2(wake, O_CLOEXEC) == 0) thread = std::thread([this] { Run(); });
    }
    void StopThread() {
        stop.store(true);
        Poke();
        if (thread.joinable()) thread.join();
    }

private:
    struct Job {
        unsigned first;
        long count;
        long block;
    };
    bool Poke() {
        const char byte = 1;
        return wake[1] >= 0 && write(wake[1], &byte, 1) == 1;
    }

    SendFunction sendRecord;
    int wake[2] = {-1, -1};
    std::mutex lock;
    std::vector<Job> jobs;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::thread thread;
};

// A minimal UserInputHal in its own runtime directory: answers every
// request at once with status 0 and publishes events to its subscribers
// from its thread. DiagnosticsCli against it shows the program's own cost,
// without the simulator's.
class MiniService : public Publisher {
public:
    MiniService() = default;
    ~MiniService() override {
        StopThread();
        sock::Close(listenFd);
        for (int& fd : clients) sock::Close(fd);
    }

    bool Start(const std::string& dir, std::string& error) {
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "mkdir " + dir + ": " + std::strerror(errno);
            return false;
        }
        listenFd = sock::Listen(dir + "/UserInputHal");
        if (listenFd < 0) {
            error = "listen in " + dir + ": " + std::strerror(errno);
            return false;
        }
        StartThread([this](const std::vector<unsigned char>& record) { return SendToSubscribers(record); });
        return true;
    }
    long Subscriptions() const { return subscriptions.load(); }
    bool WaitForSubscription(long after, int timeoutMs) const {
        const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1000000;
        while (subscriptions.load() <= after) {
            if (NowNs() > deadline) return false;
            SleepMs(1);
        }
        return true;
    }

private:
    void AddWatched(std::vector<pollfd>& fds) override {
        fds.push_back(pollfd{listenFd, POLLIN, 0});
        for (int fd : clients) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    void Serve(const std::vector<pollfd>& ready) override {
        std::vector<int> keep;
        for (std::size_t i = 2; i < ready.size(); ++i) {
            const int fd = ready[i].fd;
            if (ready[i].revents != 0 && !Answer(fd)) {
                subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), fd), subscribers.end());
                close(fd);
                continue;
            }
            keep.push_back(fd);
        }
        clients = keep;
        if (ready.size() > 1 && ready[1].revents != 0) {
            for (int fd; (fd = sock::Accept(listenFd)) >= 0;) clients.push_back(fd);
        }
    }
    // Answers what the client sent; false when it is gone.
    bool Answer(int fd) {
        unsigned char record[wire::kMaxMessage];
        for (;;) {
            const long n = sock::Receive(fd, record, sizeof record);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (n == 0) return false;
            wire::Header header;
            if (n > static_cast<long>(sizeof record) ||
                wire::Parse(record, static_cast<std::size_t>(n), header) != wire::ParseResult::Ok ||
                header.type != wire::MessageType::Request) {
                continue;
            }
            const unsigned char ok[4] = {0, 0, 0, 0};
            if (!sock::Send(fd, wire::Build(wire::MessageType::Reply, 0, 0, header.sequence, ok, sizeof ok), 5000)) {
                return false;
            }
            if (header.itemId == static_cast<std::uint16_t>(wire::Op::Subscribe)) {
                subscribers.push_back(fd);
                subscriptions.fetch_add(1);
            }
        }
    }
    bool SendToSubscribers(const std::vector<unsigned char>& record) {
        bool all = !subscribers.empty();
        for (int fd : subscribers) all = sock::Send(fd, record, 5000) && all;
        return all;
    }

    int listenFd = -1;
    std::vector<int> clients;      // the service thread's alone
    std::vector<int> subscribers;  // the service thread's alone
    std::atomic<long> subscriptions{0};
};

// How events reach a process that writes one line per event.
class Route {
public:
    explicit Route(Bench& bench) : bench(bench) {}
    virtual ~Route() = default;
    virtual bool Start() = 0;
    // Publishes `count` events, ticks first + j / block; returns at once.
    virtual bool Publish(unsigned first, long count, long block) = 0;
    Child& Reader() { return *reader; }
    // Ends the reading process; `cpuSeconds` is what it used in all.
    virtual bool Stop(double& cpuSeconds) {
        if (!reader) return false;
        int status = -1;
        rusage usage{};
        const bool ended = reader->Wait(7000, &status, &usage);
        reader.reset();
        cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (!ended || status != 0) return bench.Fail("a reading process did not end cleanly");
        return true;
    }

protected:
    Bench& bench;
    std::unique_ptr<Child> reader;
};

// The breakdown: the simulator publishes, DiagnosticsCli -f reports.
class SimRoute : public Route {
public:
    using Route::Route;
    bool Start() override {
        reader = bench.StartMonitor();
        return reader != nullptr;
    }
    bool Publish(unsigned first, long count, long block) override {
        if (count == 1) return bench.Command("front Power up ticks " + std::to_string(first));
        for (long b = 0; b < count / block; ++b) {
            if (!bench.Command("front Power up ticks " + std::to_string(first + b) + " burst " +
                               std::to_string(block))) {
                return false;
            }
        }
        return true;
    }
    bool Stop(double& cpuSeconds) override {
        if (reader) reader->Signal(SIGINT);
        return Route::Stop(cpuSeconds);
    }
};

// A process reading the events of a minimal service of its own, in its own
// runtime directory: the service's thread publishes, the reader writes a
// line per event.
class ServiceRoute : public Route {
public:
    ServiceRoute(Bench& bench, const std::string& dir) : Route(bench), dir(dir) {}
    bool Start() override {
        std::string error;
        if (!service.Start(dir, error)) return bench.Fail("minimal service: " + error);
        const long before = service.Subscriptions();
        reader = SpawnReader();
        if (!reader || !service.WaitForSubscription(before, 5000)) {
            return bench.Fail("no subscription to the minimal service in " + dir);
        }
        return true;
    }
    bool Publish(unsigned first, long count, long block) override { return service.Publish(first, count, block); }
    bool Stop(double& cpuSeconds) override {
        if (reader) reader->Signal(SIGINT);
        return Route::Stop(cpuSeconds);
    }

protected:
    virtual std::unique_ptr<Child> SpawnReader() = 0;
    const std::string dir;

private:
    MiniService service;
};

// The figure: DiagnosticsCli -f against the minimal service.
class ToolRoute : public ServiceRoute {
public:
    ToolRoute(Bench& bench, int number)
        : ServiceRoute(bench, bench.scratch.Path() + "/tool" + std::to_string(number)) {}

private:
    std::unique_ptr<Child> SpawnReader() override {
        Bench::SpawnOptions options;
        options.dir = dir;
        auto cli = bench.Spawn({bench.settings.cli, "-f"}, options);
        if (cli && !cli->WaitForText(kEnabled, 5000)) {
            bench.Fail("DiagnosticsCli -f did not enable diagnostics: " + cli->Output());
            return nullptr;
        }
        return cli;
    }
};

// The floor: bench_floor reader, subscribed the same way on the same route,
// against the same minimal service.
class FloorRoute : public ServiceRoute {
public:
    FloorRoute(Bench& bench, int number)
        : ServiceRoute(bench, bench.scratch.Path() + "/floor" + std::to_string(number)) {}

private:
    std::unique_ptr<Child> SpawnReader() override {
        Bench::SpawnOptions options;
        options.dir = dir;
        options.logFile = false;
        return bench.Spawn({bench.settings.floor, "reader", dir + "/UserInputHal"}, options);
    }
};

// The three routes of one measurement: figure, floor, and the breakdown's
// DiagnosticsCli -f against the simulator (whose own cost it adds).
struct Routes {
    explicit Routes(Bench& bench, int number) : tool(bench, number), floor(bench, number), sim(bench) {}
    ToolRoute tool;
    FloorRoute floor;
    SimRoute sim;
    Route* all[3] = {&tool, &floor, &sim};
    static constexpr const char* kNames[3] = {"figure", "floor", "simulator"};
};

}  // namespace e2e
