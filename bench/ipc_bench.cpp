// In-process figures, with Google Benchmark: one request through VivuIpc and
// the raw SOCK_SEQPACKET round trip it is measured against.
//
//   RawRoundTrip            floor: request/reply over a socketpair with a
//                           forked echo process (blocking send + recv)
//   VivuIpcRequest          figure: VivuIpc::Request(UserInputHal,
//                           SetDisplayMode) against sim::DeviceSim on its
//                           thread in this process
//   VivuIpcRequestMinimal   breakdown: the same request against a forked
//                           minimal wire server (the client's own cost)
//   RawRequestDeviceSim     breakdown: a raw wire request against the
//                           DeviceSim (the simulator's cost)
//
// Each iteration is timed on its own; the counters p50_us, p99_us and
// mean_us summarise one repetition. Extra flags: --iterations=N (per
// repetition, default 20000); --cpu=N runs the whole program, its threads
// and forked processes on CPU N: on a small virtual machine the scheduler
// otherwise puts the two sides of a round trip on one CPU or on two from
// run to run, and the cross-CPU wake-ups (tens of microseconds there)
// swamp the software path that the figure is about.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DeviceSim.h"
#include "Socket.h"
#include "VivuIpc.h"
#include "Wire.h"

namespace {

constexpr int kBoundMs = 5000;
const std::string kService = "UserInputHal";

void Report(benchmark::State& state, std::vector<double>& microseconds) {
    const bench::Summary summary = bench::Summarize(microseconds);
    state.counters["p50_us"] = summary.p50;
    state.counters["p99_us"] = summary.p99;
    state.counters["mean_us"] = summary.mean;
    state.counters["max_us"] = summary.max;
}

// Sends all of `record`, waiting for room at most kBoundMs.
bool SendRecord(int fd, const std::vector<unsigned char>& record) {
    return sock::Send(fd, record, kBoundMs);
}

// Receives one record into `buffer`; blocks at most kBoundMs.
long ReceiveRecord(int fd, unsigned char* buffer, std::size_t capacity) {
    pollfd ready{fd, POLLIN, 0};
    for (;;) {
        const int rc = poll(&ready, 1, kBoundMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return -1;
        const ssize_t n = recv(fd, buffer, capacity, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return static_cast<long>(n);
    }
}

std::vector<unsigned char> RequestRecord(std::uint32_t sequence) {
    const auto payload = wire::PackWords({0});
    return wire::Build(wire::MessageType::Request, 0, static_cast<std::uint16_t>(wire::Op::SetDisplayMode), sequence,
                       payload.data(), payload.size());
}

// The floor: a forked process echoes every record back. Blocking calls on
// both sides, nothing but the two system calls per direction.
void RawRoundTrip(benchmark::State& state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        unsigned char buffer[wire::kMaxMessage];
        for (;;) {
            const ssize_t n = recv(pair[1], buffer, sizeof buffer, 0);
            if (n <= 0) _exit(0);
            if (send(pair[1], buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) _exit(1);
        }
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        state.SkipWithError("fork failed");
        return;
    }
    timeval bound{kBoundMs / 1000, 0};
    setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const auto request = RequestRecord(1);
    unsigned char reply[wire::kMaxMessage];
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const std::int64_t start = bench::NowNs();
        if (send(pair[0], request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            recv(pair[0], reply, sizeof reply, 0) != static_cast<ssize_t>(request.size())) {
            state.SkipWithError("echo failed");
            break;
        }
        samples.push_back(static_cast<double>(bench::NowNs() - start) / 1000.0);
    }
    close(pair[0]);
    bench::ReapForked(pid, kBoundMs);
    Report(state, samples);
}

// A simulated device on its thread in a private runtime directory, which
// VIVU_RUNTIME_DIR of this process points at.
struct HostedSim {
    bench::TempDir scratch;
    std::string runtimeDir = scratch.Path() + "/run";
    sim::DeviceSim device{runtimeDir};
    std::string error;
    bool started = false;

    HostedSim() {
        setenv("VIVU_RUNTIME_DIR", runtimeDir.c_str(), 1);
        started = scratch.Ok() && device.Start(error);
    }
};

void Measure(benchmark::State& state, VivuIpc& ipc) {
    const std::vector<std::uint32_t> args{0};
    if (ipc.Request(kService, wire::Op::SetDisplayMode, args) != 0) {  // connects
        state.SkipWithError("first request failed");
        return;
    }
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const std::int64_t start = bench::NowNs();
        const int rc = ipc.Request(kService, wire::Op::SetDisplayMode, args);
        samples.push_back(static_cast<double>(bench::NowNs() - start) / 1000.0);
        if (rc != 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    Report(state, samples);
}

// The figure: VivuIpc against the simulated device on its own thread.
void VivuIpcRequest(benchmark::State& state) {
    HostedSim sim;
    if (!sim.started) {
        state.SkipWithError(("simulator: " + sim.error).c_str());
        return;
    }
    VivuIpc ipc("bench_client");
    if (ipc.Init() != 0) {
        state.SkipWithError("endpoint init failed");
        return;
    }
    Measure(state, ipc);
}

// Breakdown: VivuIpc against a forked server that answers every request at
// once with status 0 and does nothing else.
void VivuIpcRequestMinimal(benchmark::State& state) {
    bench::TempDir scratch;
    const std::string runtimeDir = scratch.Path() + "/run";
    if (!scratch.Ok() || mkdir(runtimeDir.c_str(), 0700) != 0) {
        state.SkipWithError("runtime directory");
        return;
    }
    setenv("VIVU_RUNTIME_DIR", runtimeDir.c_str(), 1);
    int listenFd = sock::Listen(runtimeDir + "/" + kService);
    if (listenFd < 0) {
        state.SkipWithError("listen failed");
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        pollfd pending{listenFd, POLLIN, 0};
        if (poll(&pending, 1, kBoundMs) != 1) _exit(1);
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) _exit(1);
        timeval bound{kBoundMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        unsigned char buffer[wire::kMaxMessage];
        unsigned char reply[wire::kHeaderSize + 4] = {};
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) _exit(0);
            if (n < static_cast<ssize_t>(wire::kHeaderSize) ||
                buffer[3] != static_cast<unsigned char>(wire::MessageType::Request)) {
                continue;
            }
            wire::PutU16(reply, wire::kMagic);
            reply[2] = wire::kVersion;
            reply[3] = static_cast<unsigned char>(wire::MessageType::Reply);
            std::memcpy(reply + 8, buffer + 8, 4);  // sequence
            wire::PutU32(reply + 12, 4);
            if (send(fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) _exit(1);
        }
    }
    sock::Close(listenFd);
    if (pid < 0) {
        state.SkipWithError("fork failed");
        return;
    }
    {
        VivuIpc ipc("bench_client");
        if (ipc.Init() != 0) {
            state.SkipWithError("endpoint init failed");
        } else {
            Measure(state, ipc);
        }
    }  // closes the connection: the server ends
    bench::ReapForked(pid, kBoundMs);
}

// Breakdown: a raw client (blocking send + receive, no library) against the
// simulated device on its thread.
void RawRequestDeviceSim(benchmark::State& state) {
    HostedSim sim;
    if (!sim.started) {
        state.SkipWithError(("simulator: " + sim.error).c_str());
        return;
    }
    int fd = sock::Connect(sim.runtimeDir + "/" + kService);
    const std::string name = "bench_raw";
    if (fd < 0 || !SendRecord(fd, wire::Build(wire::MessageType::Hello, 0, 0, 0,
                                              reinterpret_cast<const unsigned char*>(name.data()), name.size()))) {
        sock::Close(fd);
        state.SkipWithError("connect failed");
        return;
    }
    unsigned char reply[wire::kMaxMessage];
    std::uint32_t sequence = 0;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto request = RequestRecord(++sequence);
        const std::int64_t start = bench::NowNs();
        if (!SendRecord(fd, request) || ReceiveRecord(fd, reply, sizeof reply) != 20) {
            state.SkipWithError("request failed");
            break;
        }
        samples.push_back(static_cast<double>(bench::NowNs() - start) / 1000.0);
    }
    sock::Close(fd);
    Report(state, samples);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::IterationCount iterations = 20000;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
            iterations = std::max<benchmark::IterationCount>(1, std::atoll(argv[i] + 13));
        } else if (std::strncmp(argv[i], "--cpu=", 6) == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(std::atoi(argv[i] + 6), &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) {
                std::perror("bench_ipc: sched_setaffinity");
                return 2;
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    for (const auto& entry : {std::make_pair("RawRoundTrip", &RawRoundTrip),
                              std::make_pair("VivuIpcRequest", &VivuIpcRequest),
                              std::make_pair("VivuIpcRequestMinimal", &VivuIpcRequestMinimal),
                              std::make_pair("RawRequestDeviceSim", &RawRequestDeviceSim)}) {
        benchmark::RegisterBenchmark(entry.first, entry.second)
            ->Iterations(iterations)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
