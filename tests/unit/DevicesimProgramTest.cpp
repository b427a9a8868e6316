// devicesim as a program: when it says it is ready, how it reads its
// commands and ends, and how it behaves when it runs out of descriptors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RawClient.h"
#include "SimulatedDevice.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::ChildProcess;
using testsupport::RawClient;
using testsupport::Scaled;
using testsupport::TempDir;

namespace {

// devicesim in a scratch directory, its script written there first.
struct Devicesim {
    TempDir scratch;
    std::string dir = scratch.Path() + "/run";
    std::unique_ptr<ChildProcess> process;

    bool Start(const std::vector<std::string>& script, long maxOpenFiles = -1) {
        ChildProcess::Options options;
        options.argv = testsupport::DevicesimCommand();
        options.argv.insert(options.argv.end(), {"--runtime-dir", dir});
        if (!script.empty()) {
            const std::string path = scratch.Path() + "/script.txt";
            std::ofstream file(path);
            for (const std::string& line : script) file << line << "\n";
            options.argv.insert(options.argv.end(), {"--script", path});
        }
        options.pipeStdin = true;
        options.maxOpenFiles = maxOpenFiles;
        process = ChildProcess::Spawn(options);
        return process && process->WaitForStdout("devicesim: ready in " + dir + "\n", Scaled(10000ms));
    }
    bool Ended(int& status) {
        const bool ended = process->Wait(Scaled(10000ms));
        status = process->ExitStatus();
        return ended;
    }
};

bool Exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// CPU seconds the process has used (user + system).
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

TEST(DevicesimReady, TheScriptUpToItsFirstSleepIsInEffectWhenItSaysReady) {
    std::vector<std::string> script(3000, "voltage 120 300");
    script.push_back("refuse EnterDarkMode status 7");
    script.push_back("sleep 60000");
    script.push_back("refuse SetDisplayMode");  // after the sleep: not yet
    Devicesim sim;
    ASSERT_TRUE(sim.Start(script));
    RawClient client(sim.dir + "/UserInputHal");
    ASSERT_TRUE(client.Request(wire::Op::EnterDarkMode, 1, {1}));
    ASSERT_TRUE(client.Request(wire::Op::SetDisplayMode, 2, {0}));
    int status = -1;
    ASSERT_TRUE(client.ReadStatus(Scaled(5000ms), status));
    EXPECT_EQ(7, status);
    ASSERT_TRUE(client.ReadStatus(Scaled(5000ms), status));
    EXPECT_EQ(0, status);
}

TEST(DevicesimInput, OnlyTheWordQuitEndsItCleanlyWhileStandardInputStaysOpen) {
    Devicesim sim;
    ASSERT_TRUE(sim.Start({}));
    ASSERT_TRUE(sim.process->WriteStdin("quitx\necho still here\n"));
    EXPECT_TRUE(sim.process->WaitForStdout("still here\n", Scaled(10000ms)));
    EXPECT_THAT(sim.process->Stderr(), HasSubstr("stdin:1: unknown command 'quitx'"));
    ASSERT_TRUE(sim.process->WriteStdin("quit\n"));
    int status = -1;
    ASSERT_TRUE(sim.Ended(status));
    EXPECT_EQ(0, status);
    EXPECT_FALSE(Exists(sim.dir + "/UserInputHal")) << "socket left behind";
}

TEST(DevicesimInput, AStopSignalEndsItWhileStandardInputStaysOpen) {
    for (int signo : {SIGTERM, SIGINT}) {
        Devicesim sim;
        ASSERT_TRUE(sim.Start({"sleep 60000", "echo never"}));
        ASSERT_TRUE(sim.process->Signal(signo));
        int status = -1;
        ASSERT_TRUE(sim.Ended(status)) << signo;
        EXPECT_EQ(0, status) << signo;
        EXPECT_FALSE(Exists(sim.dir)) << "directory left behind";
    }
}

TEST(DevicesimDescriptors, OutOfDescriptorsItRestsInsteadOfSpinningSaysSoOnceAndRecovers) {
    Devicesim sim;
    // No periodic events: the sanitized build's type checks may need a descriptor.
    ASSERT_TRUE(sim.Start({"publish never"}, 24));
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.reserve(40);
    for (int n = 0; n < 40; ++n) clients.push_back(std::make_unique<RawClient>(sim.dir + "/AccelHal"));
    ASSERT_TRUE(sim.process->WaitForStderr("cannot accept connections", Scaled(10000ms)));
    const double before = CpuSeconds(sim.process->Pid());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sim.process->WaitForStderr("never printed", 1000ms));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(CpuSeconds(sim.process->Pid()) - before, 0.3 * wall) << "it spins on the pending connections";
    const std::string& err = sim.process->Stderr();
    EXPECT_EQ(err.find("cannot accept"), err.rfind("cannot accept")) << err;
    clients.clear();
    // The closed connections are still queued until it accepts them again.
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10000ms);
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        RawClient late(sim.dir + "/AccelHal");
        served = late.Connected() && late.Request(wire::Op::DoDiagnostics, 1, {}) && late.ReadStatus(1000ms, status);
        if (!served) (void)sim.process->WaitForStderr("never printed", 50ms);
    }
    EXPECT_TRUE(served) << sim.process->Stderr();
    EXPECT_EQ(0, status);
}
