// boardhal started as systemd starts a Type=notify service: with
// NOTIFY_SOCKET naming a datagram socket (a path, or an abstract name after
// '@'), it says READY=1 only once its services listen, and STOPPING=1 when a
// stop signal ends it. The test's socket stands in for the service manager.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ErrnoText.h"
#include "OwnedFd.h"
#include "SimulatedDevice.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::OwnedFd;
using testsupport::Scaled;

namespace {

// The service manager's side: a datagram socket bound to `name` as
// NOTIFY_SOCKET spells it.
int BindNotifySocket(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

// The next datagram within `timeout`; empty when none came.
std::string ReceiveWithin(int fd, std::chrono::milliseconds timeout) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[256];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

class BoardhalServiceManagerTest : public testing::TestWithParam<const char*> {
protected:
    std::unique_ptr<ChildProcess> Start(const std::string& notifySocket) {
        const std::string board = scratch.Path() + "/board.toml";
        std::ofstream(board) << "[backlight]\nname = \"no-such-panel\"\n";
        ChildProcess::Options options;
        options.argv = testsupport::ProgramCommand(BOARDHAL_PATH, "BOARDHAL_CMD");
        options.argv.insert(options.argv.end(), {"--board", board, "--runtime-dir", runtimeDir});
        options.environment = {"NOTIFY_SOCKET=" + notifySocket};
        return ChildProcess::Spawn(options);
    }
    // The notify socket's name for the address form of the parameter.
    std::string NotifySocketName() const {
        const std::string form = GetParam();
        if (form == "path") return scratch.Path() + "/notify";
        return "@boardhal-test-notify-" + std::to_string(getpid());
    }
    bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

    testsupport::TempDir scratch;
    std::string runtimeDir = scratch.Path() + "/run";
};

TEST_P(BoardhalServiceManagerTest, SaysReadyOnceItsServicesListenAndStoppingOnSigterm) {
    const std::string name = NotifySocketName();
    const OwnedFd manager(BindNotifySocket(name));
    ASSERT_GE(manager.Get(), 0) << name << ": " << errno_text::Describe(errno);
    const std::unique_ptr<ChildProcess> process = Start(name);
    ASSERT_TRUE(process);

    ASSERT_EQ("READY=1", ReceiveWithin(manager.Get(), Scaled(10000ms))) << process->Stderr();
    for (const char* service : {"UserInputHal", "PowerHal", "AccelHal", "SystemManager"}) {
        EXPECT_TRUE(Exists(runtimeDir + "/" + service)) << service;
    }
    ASSERT_TRUE(process->Signal(SIGTERM));
    EXPECT_EQ("STOPPING=1", ReceiveWithin(manager.Get(), Scaled(10000ms)));
    ASSERT_TRUE(process->Wait(Scaled(10000ms)));
    EXPECT_EQ(0, process->ExitStatus());
    EXPECT_EQ(process->Stdout(), "boardhal: ready in " + runtimeDir + "\n");
}

INSTANTIATE_TEST_SUITE_P(AddressForms, BoardhalServiceManagerTest, testing::Values("path", "abstract"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A service manager that is not there is reported, and does not stop the
// service from serving.
TEST(BoardhalServiceManagerAbsentTest, AnUnreachableNotifySocketIsReportedAndTheServiceRunsOn) {
    testsupport::TempDir scratch;
    const std::string board = scratch.Path() + "/board.toml";
    std::ofstream(board) << "";
    const std::string runtimeDir = scratch.Path() + "/run";
    ChildProcess::Options options;
    options.argv = testsupport::ProgramCommand(BOARDHAL_PATH, "BOARDHAL_CMD");
    options.argv.insert(options.argv.end(), {"--board", board, "--runtime-dir", runtimeDir});
    options.environment = {"NOTIFY_SOCKET=" + scratch.Path() + "/nobody"};
    const std::unique_ptr<ChildProcess> process = ChildProcess::Spawn(options);
    ASSERT_TRUE(process);

    ASSERT_TRUE(process->WaitForStderr("boardhal: cannot tell the service manager READY=1: ", Scaled(10000ms)))
        << process->Stderr();
    EXPECT_EQ(process->Stdout(), "boardhal: ready in " + runtimeDir + "\n");
    ASSERT_TRUE(process->Signal(SIGTERM));
    ASSERT_TRUE(process->Wait(Scaled(10000ms)));
    EXPECT_EQ(0, process->ExitStatus());
}

}  // namespace
