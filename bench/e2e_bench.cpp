// Whole-process figures of DiagnosticsCli, each with its floor measured in
// the same run, written as JSON for bench/report.py.
//
// The simulated device runs on a thread of this driver (sim::DeviceSim, the
// library devicesim wraps), in a private runtime directory that the
// spawned DiagnosticsCli finds through VIVU_RUNTIME_DIR. Hosting it here
// lets the driver stamp the moment an event is published without adding
// anything to the simulator: this program's send() (below) takes the
// CLOCK_MONOTONIC time just before the system call for every event record,
// whoever sends it, the simulator or a floor.
//
//   event latency   publish -> DiagnosticsCli -f's report line read here;
//                   floor: the same record sent by a thread of this driver
//                   (woken as the simulator's is) to bench_floor reader,
//                   which writes the same line
//   throughput      a burst of events (blocks of identical ticks) into -f,
//                   checked for loss and order; floor: the same burst from
//                   that thread into bench_floor reader
//   interrupt       SIGINT -> "disabling" line; floor: bench_floor ppoll
//   holds           wall time of -b, -l, -d minus their sleeps
//   start-up        DiagnosticsCli -h against bench_hello: wall time
//                   (spawn -> reaped) and peak RSS (via bench_floor rss)
//
// Usage: bench_e2e --cli PATH --hello PATH --floor PATH --out FILE [--smoke]
//                  [--only NAME[,NAME...]]  (latency,throughput,interrupt,holds,startup)
#include <dlfcn.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "DeviceSim.h"
#include "Items.h"
#include "Socket.h"
#include "Wire.h"

// ---------------------------------------------------------------------------
// Publish stamps.

namespace {
// The earliest publish stamp since the last ResetStamps, or 0 when none came yet; Throughput takes
// it as the start of a burst.
std::atomic<std::int64_t> firstEventNs{0};
// Overwritten by every stamped event record, so after a single publish it holds that record's send
// time; EventLatency subtracts it from the moment the report line was read.
std::atomic<std::int64_t> lastEventNs{0};
// Counts the stamped event records since the last reset; EventLatency accepts a sample only when
// exactly one went out, so the stamp belongs to the line it waited for.
std::atomic<long> eventsSent{0};
}  // namespace

// The stamp is stored before the system call: the receiver may run, and the
// driver read its line, before send() returns here.
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    using SendFunction = ssize_t (*)(int, const void*, size_t, int);
    // Resolved once, through RTLD_NEXT, to the next definition of send after this one, so every
    // send in the process passes through this wrapper first, including those made inside the
    // simulator library. A function-local static is initialised once even when several threads
    // race to it.
    static const auto real = reinterpret_cast<SendFunction>(dlsym(RTLD_NEXT, "send"));
    // Only a buffer at least a header long whose byte at offset 3 equals the Event message type is
    // stamped; requests, replies and shorter buffers pass through with no stamp.
    if (length >= wire::kHeaderSize &&
        static_cast<const unsigned char*>(buffer)[3] == static_cast<unsigned char>(wire::MessageType::Event)) {
        const std::int64_t stamp = bench::NowNs();
        std::int64_t none = 0;
        // The exchange succeeds only while the value is still 0, so the first event after a reset
        // keeps its stamp and later ones leave it alone.
        firstEventNs.compare_exchange_strong(none, stamp);
        lastEventNs.store(stamp);
        eventsSent.fetch_add(1);
    }
    // The real call runs after the stamp whatever the stamp did, and its result, errors included,
    // is returned unchanged.
    return real(fd, buffer, length, flags);
}

namespace {

using bench::Child;
using bench::NowNs;

// Group and item ids passed to wire::Build for every front-panel event record built here.
constexpr std::uint16_t kFrontPanelGroup = 4;
constexpr std::uint16_t kFrontPanelItem = 0x8000;
// Lines printed by DiagnosticsCli -f: StartMonitor and MiniRoute wait for the first, Interrupt
// times the second.
constexpr const char* kEnabled = "enabling front panel diagnostic mode\n";
constexpr const char* kDisabled = "disabling front panel diagnostic mode\n";

// Called right before each measured publish so that the stamps and the count describe that publish
// alone.
void ResetStamps() {
    firstEventNs.store(0);
    lastEventNs.store(0);
    eventsSent.store(0);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Filled by ParseArguments; the four paths are required, smoke and only are optional.
struct Settings {
    std::string cli;
    std::string hello;
    std::string floor;
    std::string out;
    bool smoke = false;
    std::vector<std::string> only;

    // An empty list selects every step; otherwise the name must match a listed entry exactly, so
    // --only latency,holds runs those two steps and a misspelt name runs nothing.
    bool Wants(const std::string& name) const {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    }
};

// Results: named groups of numbers, printed as JSON.
class Results {
public:
    // A later Set with the same group and key overwrites the earlier value.
    void Set(const std::string& group, const std::string& key, double value) { numbers[group][key] = value; }
    void Text(const std::string& key, const std::string& value) { texts[key] = value; }
    // Stores count, p50, p99, max and mean of the samples under one group; what these are for an
    // empty sample set is up to bench::Summarize.
    void Summary(const std::string& group, const std::vector<double>& samples) {
        const bench::Summary s = bench::Summarize(samples);
        Set(group, "n", static_cast<double>(s.count));
        Set(group, "p50", s.p50);
        Set(group, "p99", s.p99);
        Set(group, "max", s.max);
        Set(group, "mean", s.mean);
    }
    // Printed at once and also kept, so the failure shows up in the JSON list and turns main's
    // exit status to 1.
    void Failure(const std::string& what) {
        std::cerr << "bench_e2e: " << what << std::endl;
        failures.push_back(what);
    }
    bool Failed() const { return !failures.empty(); }

    // Maps iterate in key order, so groups and their keys come out sorted by name; group and key
    // names are written as given, only texts and failures go through Escape, and numbers print
    // with up to 10 significant digits.
    std::string Json() const {
        std::ostringstream out;
        out.precision(10);
        out << "{\n  \"env\": {";
        const char* separator = "";
        for (const auto& entry : texts) {
            out << separator << "\n    \"" << entry.first << "\": \"" << Escape(entry.second) << "\"";
            separator = ",";
        }
        out << "\n  },\n  \"failures\": [";
        separator = "";
        for (const auto& failure : failures) {
            out << separator << "\n    \"" << Escape(failure) << "\"";
            separator = ",";
        }
        out << "\n  ],\n  \"figures\": {";
        separator = "";
        for (const auto& group : numbers) {
            out << separator << "\n    \"" << group.first << "\": {";
            const char* inner = "";
            for (const auto& entry : group.second) {
                out << inner << "\"" << entry.first << "\": " << entry.second;
                inner = ", ";
            }
            out << "}";
            separator = ",";
        }
        out << "\n  }\n}\n";
        return out.str();
    }

private:
    // Quotes and backslashes get a backslash in front; bytes below 0x20 are dropped, not escaped,
    // so an error text "a\"b" followed by a newline becomes a\"b with the newline gone.
    static std::string Escape(const std::string& text) {
        std::string escaped;
        for (char c : text) {
            if (c == '"' || c == '\\') escaped += '\\';
            if (static_cast<unsigned char>(c) < 0x20) continue;
            escaped += c;
        }
        return escaped;
    }
    // Group name to key to value, filled through Set and Summary.
    std::map<std::string, std::map<std::string, double>> numbers;
    std::map<std::string, std::string> texts;
    std::vector<std::string> failures;
};

// Builds one Event message for a front-panel input: from hardware, pressed, with the given button
// and ticks, encoded into a 6-byte payload and sent with sequence 0.
std::vector<unsigned char> EventRecord(unsigned ticks, unsigned button) {
    FrontPanelInputItem item;
    item.fromHardware = true;
    item.state = true;
    item.button = static_cast<FrontPanelInputItem::e_Button>(button);
    // Ticks are cut to 16 bits, so 65536 would arrive as 0; EventLatency masks with 0xFFFF and
    // Throughput's bursts stop at 100000 / 100 - 1 = 999.
    item.ticks.Value(static_cast<std::uint16_t>(ticks));
    unsigned char payload[6];
    item.Encode(payload);
    return wire::Build(wire::MessageType::Event, kFrontPanelGroup, kFrontPanelItem, 0, payload, sizeof payload);
}

// The simulator on its thread plus what every DiagnosticsCli run needs.
class Bench {
public:
    // Keeps references only: the settings and results must outlive the Bench.
    Bench(const Settings& settings, Results& results) : settings(settings), results(results) {}

    // Must succeed before any step runs; main skips every measurement when it fails but still
    // writes the JSON with the failure.
    bool Start() {
        if (!scratch.Ok()) return Fail("cannot create a scratch directory");
        // The simulator serves in this directory, and Spawn hands it to each child through
        // VIVU_RUNTIME_DIR unless a step names another one.
        runtimeDir = scratch.Path() + "/run";
        logPath = scratch.Path() + "/log.txt";
        errPath = scratch.Path() + "/stderr.txt";
        device = std::make_unique<sim::DeviceSim>(runtimeDir);
        device->KeepRecords();  // StartMonitor waits for the subscription in the record
        std::string error;
        if (!device->Start(error)) return Fail("simulator: " + error);
        return true;
    }
    // Does nothing when Start failed before the simulator was made.
    void Stop() {
        if (device) device->Stop();
    }

    // Spawns a program of the run; `dir` is its runtime directory (default:
    // the simulator's).
    std::unique_ptr<Child> Spawn(std::vector<std::string> argv, bool capture = true, int passFd = -1,
                                 const std::string& dir = std::string()) {
        Child::Options options;
        options.argv = std::move(argv);
        // The runtime directory is the simulator's unless `dir` names another, as MiniRoute does;
        // every child logs to the same file in the scratch directory.
        options.environment = {"VIVU_RUNTIME_DIR=" + (dir.empty() ? runtimeDir : dir), "VIVU_LOG_FILE=" + logPath};
        options.captureStdout = capture;
        // The standard error of every child goes to one shared file in the scratch directory.
        options.stderrPath = errPath;
        options.passFd = passFd;
        std::string error;
        auto child = Child::Spawn(options, error);
        // The failure is recorded here, but the caller still gets a null pointer and must check
        // it.
        if (!child) Fail(error);
        return child;
    }

    // DiagnosticsCli -f, subscribed and waiting for events.
    std::unique_ptr<Child> StartMonitor() {
        auto cli = Spawn({settings.cli, "-f"});
        if (!cli) return nullptr;
        // Waits up to 5 s for the enabling line; the output so far goes into the failure text to
        // show what the program printed instead.
        if (!cli->WaitForText(kEnabled, 5000)) {
            Fail("DiagnosticsCli -f did not enable diagnostics; output: " + cli->Output());
            return nullptr;
        }
        // The endpoint name carries this child's pid, so a Subscribe record kept from an earlier
        // monitor does not count for this one.
        const std::string endpoint = "DiagnosticsCli_" + std::to_string(cli->Pid()) + "_monitor";
        const bool subscribed = device->WaitForRecords(
            [&](const std::vector<sim::Record>& records) {
                return std::any_of(records.begin(), records.end(), [&](const sim::Record& r) {
                    return r.endpoint == endpoint && r.op == "Subscribe" && r.reply == "0";
                });
            },
            std::chrono::milliseconds(5000));
        if (!subscribed) {
            Fail("DiagnosticsCli -f did not subscribe");
            return nullptr;
        }
        return cli;
    }

    // Hands one text command to the simulator; a refusal is recorded together with the command
    // line.
    bool Command(const std::string& line) {
        std::string error;
        if (device->Execute(line, error)) return true;
        return Fail("simulator command '" + line + "': " + error);
    }

    // Ends a DiagnosticsCli -f with SIGINT and reaps it.
    bool StopMonitor(std::unique_ptr<Child>& cli) {
        // SIGINT first, then up to 7 s for the exit; the child is released whether or not it
        // ended, and anything but exit status 0 is a failure.
        if (!cli) return false;
        cli->Signal(SIGINT);
        int status = -1;
        const bool ended = cli->Wait(7000, &status);
        cli.reset();
        if (!ended || status != 0) return Fail("DiagnosticsCli -f did not end cleanly on SIGINT");
        return true;
    }

    // Always returns false, so a caller can record and fail in one `return Fail(...)`.
    bool Fail(const std::string& what) {
        results.Failure(what);
        return false;
    }

    const Settings& settings;
    Results& results;
    // Owns the directory that holds the simulator's runtime directory, the shared log, the shared
    // stderr file and MiniRoute's directories.
    bench::TempDir scratch;
    std::string runtimeDir;
    std::string logPath;
    std::string errPath;
    std::unique_ptr<sim::DeviceSim> device;
};

// A thread of this driver that, woken through a pipe as the simulator's
// thread is, runs publishing jobs: `count` event records, the j-th with ticks
// first + j / block, each handed to `send`.
class Publisher {
public:
    using SendFunction = std::function<bool(const std::vector<unsigned char>&)>;
    // The thread starts only when the wake pipe was made; without it Publish returns false at
    // once.
    explicit Publisher(SendFunction send) : sendRecord(std::move(send)) {
        if (pipe2(wake, O_CLOEXEC) == 0) thread = std::thread([this] { Run(); });
    }
    // The stop flag is set before the wake byte so the thread's next loop check ends it at once
    // instead of after its 1 s poll bound; the join comes before closing the pipe the thread
    // polls.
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
        // A missing thread means the pipe was never made, so no job could ever run.
        if (!thread.joinable()) return false;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Jobs go onto the list under the lock; the thread takes the whole list at once and
            // sends outside the lock, so Publish never waits on a send.
            jobs.push_back(Job{first, count, block});
        }
        return Poke();
    }
    bool Failed() const { return failed.load(); }

protected:
    // Called on the thread with every wake-up, before the jobs run; a
    // service uses it to accept and answer its clients.
    virtual void Serve(const std::vector<pollfd>& /*ready*/) {}
    // Entries appended here follow the wake pipe at index 0; MiniService relies on its listening
    // socket landing at index 1.
    virtual void AddWatched(std::vector<pollfd>& /*fds*/) {}

    void Run() {
        std::vector<pollfd> fds;
        while (!stop.load()) {
            // Rebuilt on every pass because the watched set of a derived class changes as clients
            // come and go.
            fds.assign(1, pollfd{wake[0], POLLIN, 0});
            AddWatched(fds);
            // A timeout or poll error runs no jobs and goes back to the stop check, so a stop is
            // seen within a second even without a wake byte.
            if (poll(fds.data(), fds.size(), 1000) <= 0) continue;  // bounded; re-checks stop
            if (fds[0].revents != 0) {
                // Reads the wake bytes in 64-byte chunks until a read comes back short, so several
                // Pokes before this pass lead to one pass.
                char drain[64];
                while (read(wake[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
                }
            }
            // Runs before the jobs, so a client's requests are answered on the same wake-up that
            // carries a job.
            Serve(fds);
            std::vector<Job> todo;
            {
                std::lock_guard<std::mutex> guard(lock);
                todo.swap(jobs);
            }
            for (const Job& job : todo) {
                // Stop is checked before each record so the destructor can cut a long burst short.
                for (long j = 0; j < job.count && !stop.load(); ++j) {
                    // Record j carries ticks first + j / block: with first 0 and block 100,
                    // records 0 to 99 carry 0, records 100 to 199 carry 1, and so on; the button
                    // is always 0.
                    if (!sendRecord(EventRecord(job.first + static_cast<unsigned>(j / job.block), 0))) {
                        // A failed send drops the rest of that job; the flag is never cleared
                        // afterwards.
                        failed.store(true);
                        break;
                    }
                }
            }
        }
    }
    // Derived classes start the thread themselves once their state exists.
    struct Deferred {};
    explicit Publisher(Deferred) {}
    void StartThread(SendFunction send) {
        sendRecord = std::move(send);
        if (pipe2(wake, O_CLOEXEC) == 0) thread = std::thread([this] { Run(); });
    }
    // A derived destructor calls this before closing its own descriptors; the base destructor then
    // sets stop again, finds nothing to join and closes the pipe.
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
    // One byte on the pipe wakes the thread's poll; false when the pipe was never made or the
    // write failed.
    bool Poke() {
        const char byte = 1;
        return wake[1] >= 0 && write(wake[1], &byte, 1) == 1;
    }

    SendFunction sendRecord;
    // Both ends stay -1 until pipe2 succeeds, which Poke and the destructor check.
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
    // The thread is started by Start, after the listening socket exists.
    MiniService() : Publisher(Deferred{}) {}
    // The thread is stopped first so it no longer polls or sends on the descriptors closed next.
    ~MiniService() override {
        StopThread();
        sock::Close(listenFd);
        for (int& fd : clients) sock::Close(fd);
    }

    // An existing directory is accepted; the service listens on a socket named UserInputHal inside
    // it, the name DiagnosticsCli looks for under its runtime directory.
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
        // Each record a job produces goes to every client that has subscribed.
        StartThread([this](const std::vector<unsigned char>& record) { return SendToSubscribers(record); });
        return true;
    }
    long Subscriptions() const { return subscriptions.load(); }
    // Polls every millisecond until the count exceeds `after`: with after 0 it waits for the first
    // subscription; false once the deadline passes.
    bool WaitForSubscription(long after, int timeoutMs) const {
        const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1000000;
        while (subscriptions.load() <= after) {
            if (NowNs() > deadline) return false;
            SleepMs(1);
        }
        return true;
    }

private:
    // The listening socket goes at index 1 and the clients from index 2 on, in the order of
    // `clients`, which Serve uses to map results back.
    void AddWatched(std::vector<pollfd>& fds) override {
        fds.push_back(pollfd{listenFd, POLLIN, 0});
        for (int fd : clients) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    // A client with activity whose Answer fails is closed and removed from the subscribers; the
    // others are kept in order, and clients accepted afterwards are watched from the next pass on.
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
            // Accepts repeatedly until sock::Accept returns a negative value, so several clients
            // connecting at once are all taken in one pass.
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
            // A length above the buffer, a message that does not parse and anything but a Request
            // are dropped without an answer.
            if (n > static_cast<long>(sizeof record) ||
                wire::Parse(record, static_cast<std::size_t>(n), header) != wire::ParseResult::Ok ||
                header.type != wire::MessageType::Request) {
                continue;
            }
            // Four zero bytes are the reply payload, the status 0 this service gives for every
            // request.
            const unsigned char ok[4] = {0, 0, 0, 0};
            if (!sock::Send(fd, wire::Build(wire::MessageType::Reply, 0, 0, header.sequence, ok, sizeof ok), 5000)) {
                return false;
            }
            // A Subscribe is recognised by its item id; the same client subscribing twice is
            // listed twice and gets each event twice.
            if (header.itemId == static_cast<std::uint16_t>(wire::Op::Subscribe)) {
                subscribers.push_back(fd);
                subscriptions.fetch_add(1);
            }
        }
    }
    // Returns false when nobody has subscribed, so a job run before the subscription counts as a
    // failure.
    bool SendToSubscribers(const std::vector<unsigned char>& record) {
        bool all = !subscribers.empty();
        // The send is evaluated before `all`, so every subscriber is tried even after one send
        // failed.
        for (int fd : subscribers) all = sock::Send(fd, record, 5000) && all;
        return all;
    }

    int listenFd = -1;
    std::vector<int> clients;      // the service thread's alone
    std::vector<int> subscribers;  // the service thread's alone
    // Atomic because the driver thread reads it while the service thread counts.
    std::atomic<long> subscriptions{0};
};

// How events reach a process that writes one line per event.
class Route {
public:
    // The Bench must outlive the route; Start is what creates the reading process.
    explicit Route(Bench& bench) : bench(bench) {}
    virtual ~Route() = default;
    virtual bool Start() = 0;
    // Publishes `count` events, ticks first + j / block; returns at once.
    virtual bool Publish(unsigned first, long count, long block) = 0;
    // Valid only after a successful Start, while the reader exists.
    Child& Reader() { return *reader; }
    // Ends the reading process; `cpuSeconds` is what it used in all.
    virtual bool Stop(double& cpuSeconds) {
        // Waits up to 7 s for the reader, which the derived class has already told to end, and
        // reaps it.
        if (!reader) return false;
        int status = -1;
        rusage usage{};
        const bool ended = reader->Wait(7000, &status, &usage);
        reader.reset();
        // Seconds and microseconds are summed apart: user 1 s 700000 us plus system 0 s 400000 us
        // gives 1 + 1.1 = 2.1 s. If the wait failed, the usage stays zeroed and this gives 0.
        cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        if (!ended || status != 0) return bench.Fail("a reading process did not end cleanly");
        return true;
    }

protected:
    Bench& bench;
    std::unique_ptr<Child> reader;
};

// The figure: the simulator publishes, DiagnosticsCli -f reports.
class SimRoute : public Route {
public:
    using Route::Route;
    bool Start() override {
        // The reader is DiagnosticsCli -f, already subscribed to the simulator when Start returns.
        reader = bench.StartMonitor();
        return reader != nullptr;
    }
    bool Publish(unsigned first, long count, long block) override {
        // A single event is one command; bursts use one command per block with the block count, so
        // block b carries ticks first + b just like Publisher's j / block.
        if (count == 1) return bench.Command("front Power up ticks " + std::to_string(first));
        // Only whole blocks are sent: count 250 with block 100 publishes 200 events.
        for (long b = 0; b < count / block; ++b) {
            if (!bench.Command("front Power up ticks " + std::to_string(first + b) + " burst " +
                               std::to_string(block))) {
                return false;
            }
        }
        return true;
    }
    bool Stop(double& cpuSeconds) override {
        // SIGINT makes DiagnosticsCli -f end; the base Stop then waits for and reaps it.
        if (reader) reader->Signal(SIGINT);
        return Route::Stop(cpuSeconds);
    }
};

// The floor: a thread of this driver sends the records over a socketpair to
// bench_floor reader, which writes the same lines.
class FloorRoute : public Route {
public:
    using Route::Route;
    ~FloorRoute() override {
        // The publisher's thread is joined before the socket it sends on is closed.
        publisher.reset();
        if (ours >= 0) close(ours);
    }
    bool Start() override {
        int pair[2];
        // A sequenced-packet pair keeps each record one message, so the reader gets records whole,
        // one per receive.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return bench.Fail("socketpair");
        // The child's end is handed over as passFd and closed here, so once `ours` closes the
        // reader sees end of input.
        reader = bench.Spawn({bench.settings.floor, "reader"}, true, pair[1]);
        close(pair[1]);
        ours = pair[0];
        timeval bound{5, 0};
        // Bounds a blocked send at 5 s, so a stalled reader cannot hold the publisher thread
        // indefinitely.
        setsockopt(ours, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        publisher = std::make_unique<Publisher>([this](const std::vector<unsigned char>& record) {
            for (;;) {
                // This ::send is the stamping wrapper at the top of this program, so the floor's
                // records are stamped exactly as the simulator's are.
                const ssize_t n = ::send(ours, record.data(), record.size(), MSG_NOSIGNAL);
                // Retried after a signal interruption; any short count or other error fails the
                // job.
                if (n < 0 && errno == EINTR) continue;
                return n == static_cast<ssize_t>(record.size());
            }
        });
        return reader != nullptr;
    }
    bool Publish(unsigned first, long count, long block) override {
        return publisher->Publish(first, count, block);
    }
    bool Stop(double& cpuSeconds) override {
        // Joining the publisher first means no send can race with the close that follows.
        publisher.reset();
        if (ours >= 0) close(ours);  // the reader's end of input
        ours = -1;
        return Route::Stop(cpuSeconds);
    }

private:
    int ours = -1;
    std::unique_ptr<Publisher> publisher;
};

// Breakdown: DiagnosticsCli -f against the minimal service.
class MiniRoute : public Route {
public:
    // Each Routes gets its own number, hence its own directory: 0 for latency, 1 to rounds for the
    // throughput rounds.
    MiniRoute(Bench& bench, int number) : Route(bench), dir(bench.scratch.Path() + "/mini" + std::to_string(number)) {}
    bool Start() override {
        std::string error;
        if (!service.Start(dir, error)) return bench.Fail("minimal service: " + error);
        // Read before the spawn so the wait below sees this reader's subscription, not an earlier
        // one.
        const long before = service.Subscriptions();
        reader = bench.Spawn({bench.settings.cli, "-f"}, true, -1, dir);
        // Ready only when DiagnosticsCli printed its enabling line and the service counted a new
        // Subscribe.
        if (!reader || !reader->WaitForText(kEnabled, 5000) || !service.WaitForSubscription(before, 5000)) {
            return bench.Fail("DiagnosticsCli -f did not subscribe to the minimal service");
        }
        return true;
    }
    bool Publish(unsigned first, long count, long block) override { return service.Publish(first, count, block); }
    bool Stop(double& cpuSeconds) override {
        if (reader) reader->Signal(SIGINT);
        return Route::Stop(cpuSeconds);
    }

private:
    std::string dir;
    MiniService service;
};

// The three routes of one measurement: figure, floor, breakdown.
struct Routes {
    // The number only names the minimal service's directory.
    explicit Routes(Bench& bench, int number) : sim(bench), floor(bench), mini(bench, number) {}
    SimRoute sim;
    FloorRoute floor;
    MiniRoute mini;
    // The order figure, floor, breakdown matches kNames and the sample arrays indexed by it in the
    // steps.
    Route* all[3] = {&sim, &floor, &mini};
    static constexpr const char* kNames[3] = {"figure", "floor", "mini"};
};

// ---------------------------------------------------------------------------

void EventLatency(Bench& bench) {
    // The three routes take turns on every event, so each sees the same conditions in the same
    // period.
    const int events = bench.settings.smoke ? 50 : 2000;
    Routes routes(bench, 0);
    for (Route* route : routes.all) {
        // A route that fails to start ends the step with no figures; the Routes destructor ends
        // whatever was started.
        if (!route->Start()) return;
    }
    std::vector<double> samples[3];
    for (int i = 0; i < events; ++i) {
        // Keeps ticks in 16 bits, the width EventRecord and the simulator command carry.
        const unsigned ticks = static_cast<unsigned>(i) & 0xFFFF;
        // The report line must end with this; for event 42 the driver waits for "ticks(42)" and a
        // newline.
        const std::string expected = "ticks(" + std::to_string(ticks) + ")\n";
        for (int k = 0; k < 3; ++k) {
            SleepMs(1);  // every process is parked in its wait
            // Cleared right before the publish so lastEventNs and eventsSent belong to this event
            // alone.
            ResetStamps();
            std::int64_t seen = 0;
            // Exactly one stamped event must have gone out: a second one in the window would leave
            // lastEventNs stamping another record than the line that was read.
            if (!routes.all[k]->Publish(ticks, 1, 1) || !routes.all[k]->Reader().WaitForText(expected, 2000, &seen) ||
                eventsSent.load() != 1) {
                bench.Fail(std::string("event ") + std::to_string(i) + " not reported (" + Routes::kNames[k] + ")");
                return;
            }
            // Nanoseconds from the stamp to the read, in microseconds: a line read 35000 ns after
            // the stamp gives 35.
            samples[k].push_back(static_cast<double>(seen - lastEventNs.load()) / 1000.0);
        }
    }
    // Stop results and CPU times are not part of this step's figures.
    for (Route* route : routes.all) {
        double cpu = 0;
        route->Stop(cpu);
    }
    bench.results.Summary("event_latency_us", samples[0]);
    bench.results.Summary("event_latency_floor_us", samples[1]);
    bench.results.Summary("event_latency_mini_us", samples[2]);
}

// Collects a child's standard output on a thread until `lines` lines came
// or the deadline passed; remembers when the last bytes arrived.
class Collector {
public:
    // The thread starts in the body, after every member, declared before it, is initialised; the
    // reserve is a guess of 64 bytes a line.
    Collector(int fd, long lines, int timeoutMs) : fd(fd), wanted(lines), timeoutMs(timeoutMs) {
        text.reserve(static_cast<std::size_t>(lines) * 64);
        thread = std::thread([this] { Run(); });
    }
    ~Collector() { Join(); }
    void Join() {
        if (thread.joinable()) thread.join();
    }
    const std::string& Text() const { return text; }
    std::int64_t LastNs() const { return lastNs; }

private:
    void Run() {
        const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1000000;
        std::vector<char> buffer(1 << 16);
        while (lines < wanted) {
            // Remaining time in whole milliseconds; with under 1 ms left the collection ends.
            const std::int64_t left = (deadline - NowNs()) / 1000000;
            if (left <= 0) return;
            pollfd ready{fd, POLLIN, 0};
            const int rc = poll(&ready, 1, static_cast<int>(left));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return;
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            // End of stream or a read error ends collection before the wanted count.
            if (n <= 0) return;
            // The time of the last read, which Throughput uses as the end of the burst.
            lastNs = NowNs();
            text.append(buffer.data(), static_cast<std::size_t>(n));
            // Counts newlines only in the bytes just read.
            lines += std::count(buffer.begin(), buffer.begin() + n, '\n');
        }
    }

    int fd;
    long wanted;
    int timeoutMs;
    std::string text;
    std::int64_t lastNs = 0;
    long lines = 0;
    std::thread thread;
};

// Counts for one burst: report lines seen, lines short of the total, and lines whose ticks were
// not the expected block.
struct BurstCheck {
    long received = 0;
    long lost = 0;
    long outOfOrder = 0;
};

// Lines "Button(...), ..., ticks(K)"; the K of line j must be j / block
// (blocks of identical events, in order).
BurstCheck CheckBurst(const std::string& text, long total, long block) {
    BurstCheck check;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.rfind("ticks(");
        // Only lines starting with "Button(" and holding "ticks(" count; any other output is
        // ignored.
        if (line.compare(0, 7, "Button(") != 0 || at == std::string::npos) continue;
        // The number after the last "ticks(" on the line.
        const long ticks = std::strtol(line.c_str() + at + 6, nullptr, 10);
        if (ticks != check.received / block) ++check.outOfOrder;
        ++check.received;
    }
    // Clamped at 0 because duplicated lines can push received above total.
    check.lost = std::max(0L, total - check.received);
    return check;
}

void Throughput(Bench& bench) {
    // A full run sends 100000 events as 1000 blocks of 100, ticks 0 to 999.
    const long total = bench.settings.smoke ? 5000 : 100000;
    const long block = 100;
    const int rounds = bench.settings.smoke ? 1 : 5;
    const char* groups[3] = {"throughput_eps", "throughput_floor_eps", "throughput_mini_eps"};
    std::vector<double> rates[3];
    std::vector<double> cpu[3];
    BurstCheck worst[3];
    for (int round = 0; round < rounds; ++round) {
        // Fresh routes each round, so every round's minimal service has its own directory and
        // clients.
        Routes routes(bench, 1 + round);
        for (int k = 0; k < 3; ++k) {
            Route& route = *routes.all[k];
            if (!route.Start()) return;
            // Reset before the burst so firstEventNs is this burst's first send.
            ResetStamps();
            // The collector runs during the burst, so LastNs is when the last line actually
            // arrived; it stops at the expected count or after 60 s.
            Collector collector(route.Reader().StdoutFd(), total, 60000);
            // A failed publish is recorded, but the collector still waits for what did arrive.
            if (!route.Publish(0, total, block)) bench.Fail(std::string("burst not published (") + Routes::kNames[k] + ")");
            collector.Join();
            const BurstCheck check = CheckBurst(collector.Text(), total, block);
            // From the first stamped send to the last read: 100000 lines in 0.5 s give 200000
            // events a second.
            const double seconds = static_cast<double>(collector.LastNs() - firstEventNs.load()) / 1e9;
            if (check.received > 0 && seconds > 0) rates[k].push_back(static_cast<double>(check.received) / seconds);
            worst[k].lost = std::max(worst[k].lost, check.lost);
            worst[k].outOfOrder = std::max(worst[k].outOfOrder, check.outOfOrder);
            if (check.lost != 0 || check.outOfOrder != 0) {
                bench.Fail(std::string("burst (") + Routes::kNames[k] + "): " + std::to_string(check.lost) + " lost, " +
                           std::to_string(check.outOfOrder) + " out of order");
            }
            double seconds_cpu = 0;
            // CPU time of the reader per event: 0.8 s over 100000 events gives 8 microseconds.
            if (route.Stop(seconds_cpu)) cpu[k].push_back(seconds_cpu * 1e6 / static_cast<double>(total));
        }
    }
    for (int k = 0; k < 3; ++k) {
        bench.results.Summary(groups[k], rates[k]);
        bench.results.Set(groups[k], "burst", static_cast<double>(total));
        bench.results.Set(groups[k], "lost_max", static_cast<double>(worst[k].lost));
        bench.results.Set(groups[k], "out_of_order_max", static_cast<double>(worst[k].outOfOrder));
        // The median of the rounds' per-event CPU times.
        if (!cpu[k].empty()) bench.results.Set(groups[k], "cpu_us_per_event", bench::Summarize(cpu[k]).p50);
    }
}

void Interrupt(Bench& bench) {
    const int runs = bench.settings.smoke ? 3 : 30;
    std::vector<double> figure;
    std::vector<double> base;
    for (int i = 0; i < runs; ++i) {
        {
            auto cli = bench.StartMonitor();
            if (!cli) return;
            SleepMs(20);  // the monitor is parked in its receive wait
            // Stamped before the signal, so the figure covers delivery, the handler and writing
            // the line.
            const std::int64_t start = NowNs();
            cli->Signal(SIGINT);
            std::int64_t seen = 0;
            if (!cli->WaitForText(kDisabled, 7000, &seen)) {
                bench.Fail("no disabling message after SIGINT");
                return;
            }
            // Milliseconds from signal to the disabling line being read.
            figure.push_back(static_cast<double>(seen - start) / 1e6);
            int status = -1;
            // A bad exit is recorded but the remaining runs still go on.
            if (!cli->Wait(5000, &status) || status != 0) bench.Fail("DiagnosticsCli -f did not exit 0 after SIGINT");
        }
        {
            // bench_floor ppoll prints "ready" once waiting and "interrupted" when SIGINT wakes
            // it, the floor for the same path.
            auto floor = bench.Spawn({bench.settings.floor, "ppoll"});
            if (!floor || !floor->WaitForText("ready\n", 5000)) {
                bench.Fail("bench_floor ppoll did not start");
                return;
            }
            SleepMs(20);
            const std::int64_t start = NowNs();
            floor->Signal(SIGINT);
            std::int64_t seen = 0;
            if (!floor->WaitForText("interrupted\n", 7000, &seen)) {
                bench.Fail("bench_floor ppoll did not wake");
                return;
            }
            base.push_back(static_cast<double>(seen - start) / 1e6);
            floor->Wait(5000);
        }
    }
    bench.results.Summary("interrupt_ms", figure);
    bench.results.Summary("interrupt_floor_ms", base);
}

// Wall time of a run of `argv` that ends with status 0, in ms; < 0 when not.
double TimedRun(Bench& bench, const std::vector<std::string>& argv, int boundMs) {
    const std::int64_t start = NowNs();
    // Output is not captured, only the wall time from before the spawn to the reaped exit.
    auto child = bench.Spawn(argv, false);
    if (!child) return -1;
    int status = -1;
    const bool ended = child->Wait(boundMs, &status);
    const std::int64_t end = NowNs();
    if (!ended || status != 0) {
        // The failure text names the program and its first argument.
        bench.Fail(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed (status " + std::to_string(status) + ")");
        return -1;
    }
    return static_cast<double>(end - start) / 1e6;
}

void Holds(Bench& bench) {
    struct Hold {
        const char* option;
        const char* name;
        std::vector<int> sleepsMs;  // the test's sleeps, in order
    };
    // The sleeps of -b: 1000, ten of 500, 1000, ten of 500, 1000, 13000 ms in all.
    std::vector<int> bright = {1000};
    for (int i = 0; i < 10; ++i) bright.push_back(500);
    bright.push_back(1000);
    for (int i = 0; i < 10; ++i) bright.push_back(500);
    bright.push_back(1000);
    // Each hold's figure group is named here; the floor adds "_floor" to it.
    const std::vector<Hold> holds = {{"-b", "hold_b_ms", bright}, {"-l", "hold_l_ms", {5000}}, {"-d", "hold_d_ms", {3000}}};
    const int rounds = bench.settings.smoke ? 1 : 3;
    std::map<std::string, std::vector<double>> overheads;
    for (int round = 0; round < rounds; ++round) {
        for (const Hold& hold : holds) {
            double total = 0;
            std::vector<std::string> sleeper = {bench.settings.floor, "sleep"};
            for (int ms : hold.sleepsMs) {
                total += ms;
                sleeper.push_back(std::to_string(ms));
            }
            // Bounded at the sum of its sleeps plus 10 s: 23000 ms for -b.
            const double wall = TimedRun(bench, {bench.settings.cli, hold.option}, static_cast<int>(total) + 10000);
            // Overhead is the wall time minus the sleeps: a -d run of 3012 ms gives 12.
            if (wall >= 0) overheads[hold.name].push_back(wall - total);
            // The floor: a bare process doing the same sleeps (smoke: -d's only).
            if (bench.settings.smoke && hold.sleepsMs.size() != 1) continue;
            if (bench.settings.smoke && hold.sleepsMs[0] != 3000) continue;
            const double bare = TimedRun(bench, sleeper, static_cast<int>(total) + 10000);
            if (bare >= 0) overheads[std::string(hold.name) + "_floor"].push_back(bare - total);
        }
    }
    // Only groups with at least one successful run appear.
    for (const auto& entry : overheads) bench.results.Summary(entry.first, entry.second);
}

void Startup(Bench& bench) {
    const int runs = bench.settings.smoke ? 10 : 200;
    std::vector<double> cliMs;
    std::vector<double> helloMs;
    // Each run is bounded at 5 s; its time spans the spawn to the reaped exit.
    auto timed = [&](const std::vector<std::string>& argv, std::vector<double>& into) {
        const std::int64_t start = NowNs();
        auto child = bench.Spawn(argv, false);
        if (!child) return false;
        int status = -1;
        if (!child->Wait(5000, &status) || status != 0) {
            return bench.Fail(argv[0] + " exited with " + std::to_string(status));
        }
        into.push_back(static_cast<double>(NowNs() - start) / 1e6);
        return true;
    };
    for (int i = 0; i < runs; ++i) {
        // The two programs alternate so both see the same load; the first failure ends the step
        // without figures.
        if (!timed({bench.settings.cli, "-h"}, cliMs) || !timed({bench.settings.hello}, helloMs)) return;
    }
    bench.results.Summary("startup_ms", cliMs);
    bench.results.Summary("startup_floor_ms", helloMs);

    // Peak RSS, through the small launcher.
    std::vector<double> cliKib;
    std::vector<double> helloKib;
    double launcherKib = 0;
    // bench_floor rss runs the program and prints three numbers: its own peak, the program's peak
    // in KiB, and the program's exit status.
    auto peak = [&](const std::vector<std::string>& argv, std::vector<double>& into) {
        std::vector<std::string> command = {bench.settings.floor, "rss"};
        command.insert(command.end(), argv.begin(), argv.end());
        auto child = bench.Spawn(command);
        if (!child) return false;
        // Waits for the printed line before reaping, so Output holds it for the parse.
        child->WaitForText("\n", 5000);
        int status = -1;
        child->Wait(5000, &status);
        long own = 0;
        long kib = 0;
        int programStatus = -1;
        if (status != 0 || std::sscanf(child->Output().c_str(), "%ld %ld %d", &own, &kib, &programStatus) != 3 ||
            programStatus != 0) {
            return bench.Fail("peak RSS of " + argv[0] + " not measured");
        }
        // The launcher's own peak is kept as the largest seen over all runs.
        launcherKib = std::max(launcherKib, static_cast<double>(own));
        into.push_back(static_cast<double>(kib));
        return true;
    };
    const int rssRuns = bench.settings.smoke ? 3 : 20;
    for (int i = 0; i < rssRuns; ++i) {
        if (!peak({bench.settings.cli, "-h"}, cliKib) || !peak({bench.settings.hello}, helloKib)) return;
    }
    bench.results.Summary("peak_rss_kib", cliKib);
    bench.results.Summary("peak_rss_floor_kib", helloKib);
    bench.results.Set("peak_rss_kib", "launcher_kib", launcherKib);
}

// An unknown argument or an option missing its value gives false; a repeated path option keeps the
// last value, while repeated --only lists add up.
bool ParseArguments(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--cli" && hasValue) {
            settings.cli = argv[++i];
        } else if (arg == "--hello" && hasValue) {
            settings.hello = argv[++i];
        } else if (arg == "--floor" && hasValue) {
            settings.floor = argv[++i];
        } else if (arg == "--out" && hasValue) {
            settings.out = argv[++i];
        } else if (arg == "--smoke") {
            settings.smoke = true;
        } else if (arg == "--only" && hasValue) {
            std::istringstream names(argv[++i]);
            for (std::string name; std::getline(names, name, ',');) settings.only.push_back(name);
        } else {
            return false;
        }
    }
    // All four paths are required; smoke and only are optional.
    return !settings.cli.empty() && !settings.hello.empty() && !settings.floor.empty() && !settings.out.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!ParseArguments(argc, argv, settings)) {
        std::cerr << "usage: bench_e2e --cli PATH --hello PATH --floor PATH --out FILE [--smoke] [--only NAMES]"
                  << std::endl;
        return 2;
    }
    // A write to a child's closed pipe or socket then returns an error instead of killing the
    // driver.
    signal(SIGPIPE, SIG_IGN);
    Results results;
    results.Text("kernel", bench::Kernel());
    results.Text("cpu", bench::CpuModel());
    results.Text("cpus", std::to_string(bench::OnlineCpus()));
    results.Text("load_before", bench::LoadAverage());
    results.Text("mode", settings.smoke ? "smoke" : "full");

    Bench bench(settings, results);
    if (bench.Start()) {
        // Steps run in this order whatever the order in --only.
        const std::pair<const char*, void (*)(Bench&)> steps[] = {
            {"startup", Startup}, {"latency", EventLatency}, {"throughput", Throughput},
            {"interrupt", Interrupt}, {"holds", Holds},
        };
        for (const auto& step : steps) {
            if (!settings.Wants(step.first)) continue;
            std::cerr << "bench_e2e: " << step.first << "..." << std::endl;
            step.second(bench);
        }
        bench.Stop();
    }
    results.Text("load_after", bench::LoadAverage());
    std::ofstream out(settings.out);
    out << results.Json();
    // Checked after the write, so both a file that did not open and a failed write give exit
    // status 1.
    if (!out) {
        std::cerr << "bench_e2e: cannot write " << settings.out << std::endl;
        return 1;
    }
    // Any recorded failure gives 1, usage errors give 2, a clean run 0.
    return results.Failed() ? 1 : 0;
}
