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
#include "Script.h"
#include "SimulatedDevice.h"
#include "Terminal.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::ChildProcess;
using testsupport::RawClient;
using testsupport::Scaled;
using testsupport::TempDir;
using testsupport::Terminal;

namespace {

// devicesim in a scratch directory, its script written there first.
struct Devicesim {
    TempDir scratch;
    // The simulator is given this not-yet-existing subdirectory as its runtime directory. The
    // tests expect it to be gone after a clean end.
    std::string dir = scratch.Path() + "/run";
    std::unique_ptr<ChildProcess> process;

    // Writes the script one line per entry and passes it with --script only when there are lines.
    // maxOpenFiles is handed to ChildProcess unchanged. Returns true only if the child spawned and
    // printed the exact ready line for this dir within the scaled 10 s. Standard input is piped so
    // tests can type commands.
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
    // The status is read even when the wait timed out, so callers must check the returned flag
    // before trusting it.
    bool Ended(int& status) {
        const bool ended = process->Wait(Scaled(10000ms));
        status = process->ExitStatus();
        return ended;
    }
};

bool Exists(const std::string& path) {
    struct stat info {};
    // lstat rather than stat, so a leftover socket or dangling link counts as existing without
    // being followed.
    return lstat(path.c_str(), &info) == 0;
}

// CPU seconds the process has used (user + system).
double CpuSeconds(pid_t pid) {
    // The file is read whole; the command name in parentheses may hold spaces or ')', so parsing
    // starts after the last ')'.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The +2 skips the ") " separator, leaving field 3 (state) as the first token.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // The empty loop discards fields 3 through 13, eleven tokens, so the next two reads are utime
    // (field 14) and stime (field 15).
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    fields >> user >> system;
    // Both values are in clock ticks. For example, 150 ticks at 100 ticks per second gives 1.5 s.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The service answers a request within the timeout.
bool Serves(const std::string& dir) {
    RawClient client(dir + "/AccelHal");
    int status = -1;
    // The three steps short-circuit: a failed send, a missed 5 s reply or a nonzero status all
    // give false.
    return client.Request(wire::Op::DoDiagnostics, 1, {}) && client.ReadStatus(Scaled(5000ms), status) && status == 0;
}

// Kills a process the test did not start itself (its parent reaps it) if it
// is still there when the test ends, however it ends.
struct KilledAtEnd {
    // -1 means no pid has been learned yet, and the destructor then does nothing.
    pid_t pid = -1;
    ~KilledAtEnd() {
        if (pid > 0) (void)kill(pid, SIGKILL);
    }
};

}  // namespace

// The script has 3000 voltage lines before the sleep, so the ready line must wait for every one of
// them and for the refusal that follows. The refusal of SetDisplayMode comes after the sleep and
// is never reached, so that request still gets status 0.
TEST(DevicesimReady, TheScriptUpToItsFirstSleepIsInEffectWhenItSaysReady) {
    std::vector<std::string> script(3000, "voltage 120 300");
    script.push_back("refuse EnterDarkMode status 7");
    script.push_back("sleep 60000");
    script.push_back("refuse SetDisplayMode");  // after the sleep: not yet
    Devicesim sim;
    ASSERT_TRUE(sim.Start(script));
    // Both requests are sent before any reply is read, and the replies are read back in request
    // order (ids 1 then 2).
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
    // "quitx" must not count as quit. The following echo proves the simulator still reads commands
    // after the unknown word.
    ASSERT_TRUE(sim.process->WriteStdin("quitx\necho still here\n"));
    EXPECT_TRUE(sim.process->WaitForStdout("still here\n", Scaled(10000ms)));
    EXPECT_THAT(sim.process->Stderr(), HasSubstr("stdin:1: unknown command 'quitx'"));
    ASSERT_TRUE(sim.process->WriteStdin("quit\n"));
    int status = -1;
    ASSERT_TRUE(sim.Ended(status));
    EXPECT_EQ(0, status);
    // After a clean quit the endpoint socket must have been removed.
    EXPECT_FALSE(Exists(sim.dir + "/UserInputHal")) << "socket left behind";
}

TEST(DevicesimInput, HelpListsEveryCommandOnStandardErrorAndItGoesOn) {
    Devicesim sim;
    ASSERT_TRUE(sim.Start({}));
    ASSERT_TRUE(sim.process->WriteStdin("help\necho still here\n"));
    ASSERT_TRUE(sim.process->WaitForStdout("still here\n", Scaled(10000ms)));
    // Standard error must hold exactly the header and the help text, with nothing else written to
    // it.
    EXPECT_EQ("devicesim commands (one a line; '#' starts a comment):\n" + sim::CommandHelp(), sim.process->Stderr());
}

TEST(DevicesimInput, AStopSignalEndsItWhileStandardInputStaysOpen) {
    // Each signal gets a fresh simulator. The 60 s sleep keeps the script busy, so "echo never" is
    // never reached before the signal.
    for (int signo : {SIGTERM, SIGINT}) {
        Devicesim sim;
        ASSERT_TRUE(sim.Start({"sleep 60000", "echo never"}));
        ASSERT_TRUE(sim.process->Signal(signo));
        int status = -1;
        ASSERT_TRUE(sim.Ended(status)) << signo;
        EXPECT_EQ(0, status) << signo;
        // A signal-driven end must still exit with 0 and remove the whole runtime directory.
        EXPECT_FALSE(Exists(sim.dir)) << "directory left behind";
    }
}

TEST(DevicesimInput, AnInterruptItWasStartedToIgnoreLeavesItServing) {
    // As a shell without job control starts `devicesim &`: SIGINT ignored.
    Devicesim sim;
    ChildProcess::Options options;
    // With "sh" as $0, "$@" expands to the devicesim argv appended below. The ignored SIGINT
    // survives exec, as it would for a background job under a shell without job control.
    options.argv = {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"};
    for (const std::string& word : testsupport::DevicesimCommand()) options.argv.push_back(word);
    options.argv.insert(options.argv.end(), {"--runtime-dir", sim.dir});
    options.pipeStdin = true;
    sim.process = ChildProcess::Spawn(options);
    // Only the prefix of the ready line is matched here.
    ASSERT_TRUE(sim.process && sim.process->WaitForStdout("devicesim: ready", Scaled(10000ms)));
    ASSERT_TRUE(sim.process->Signal(SIGINT));
    // Had it taken the signal, it would quit before a second round trip.
    for (const char* word : {"one", "two"}) {
        ASSERT_TRUE(sim.process->WriteStdin(std::string("echo ") + word + "\n"));
        ASSERT_TRUE(sim.process->WaitForStdout(std::string(word) + "\n", Scaled(10000ms))) << sim.process->Stderr();
    }
    // SIGTERM must still end it with status 0 even though SIGINT is ignored.
    ASSERT_TRUE(sim.process->Signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(sim.Ended(status));
    EXPECT_EQ(0, status);
}

// `devicesim &` at a shell with job control: in the background it must
// neither read the terminal (the terminal would stop it, and every run
// against it would wait in vain) nor stay silent about why typed lines do
// nothing; brought to the foreground it reads them, and Ctrl-C ends it.
TEST(DevicesimTerminal, StartedInTheBackgroundItServesSaysOnceWhyItIgnoresTypingAndReadsItOnceInTheForeground) {
    TempDir scratch;
    const std::string dir = scratch.Path() + "/run";
    // The shell starts the job, prints its pid, and reads a line itself, showing the background
    // simulator did not take the typed input. It waits for another line, then runs fg, whose exit
    // status is the job's.
    const std::string shell =
        "\"$@\" &\n"
        "echo \"job $!\"\n"
        "read -r line && echo \"shell read $line\"\n"
        "read -r line && echo 'to the foreground'\n"
        "fg %1 >/dev/null\n"
        "echo \"fg status $?\"\n";
    // -m turns on job control, so the background job gets its own process group; "bash" becomes
    // $0.
    std::vector<std::string> argv = {"bash", "-m", "-c", shell, "bash"};
    for (const std::string& word : testsupport::DevicesimCommand()) argv.push_back(word);
    argv.insert(argv.end(), {"--runtime-dir", dir});
    auto terminal = Terminal::Spawn(argv);
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(terminal->WaitForOutput("devicesim: ready in " + dir + "\n", Scaled(10000ms))) << terminal->Output();
    ASSERT_TRUE(terminal->WaitForOutput("\n", Scaled(10000ms)));
    const std::string& shown = terminal->Output();
    // Declared before the pid is known so that any failing ASSERT below still kills the simulator.
    KilledAtEnd simulator;
    const std::size_t job = shown.find("job ");
    ASSERT_NE(std::string::npos, job) << shown;
    // stol stops at the newline after the pid printed by the "job $!" line.
    simulator.pid = static_cast<pid_t>(std::stol(shown.substr(job + 4)));
    const std::string why = "devicesim: in the background: lines typed at the terminal are read once it is in the foreground";
    ASSERT_TRUE(terminal->WaitForOutput(why, Scaled(10000ms))) << shown;

    ASSERT_TRUE(terminal->Type("go\n"));
    ASSERT_TRUE(terminal->WaitForOutput("shell read go\n", Scaled(10000ms))) << shown;
    // A background reader of the terminal would be stopped, and the request would then go
    // unanswered.
    EXPECT_TRUE(Serves(dir)) << "stopped by the terminal? " << shown;

    ASSERT_TRUE(terminal->Type("fg\n"));
    ASSERT_TRUE(terminal->WaitForOutput("to the foreground\n", Scaled(10000ms))) << shown;
    ASSERT_TRUE(terminal->Type("echo typed in the foreground\n"));
    // The terminal echoes the typed command too. Requiring a newline first matches only the
    // simulator's own output line, not the echoed "echo typed…".
    EXPECT_TRUE(terminal->WaitForOutput("\ntyped in the foreground\n", Scaled(10000ms))) << shown;
    ASSERT_TRUE(terminal->Interrupt());
    // fg reports the job's exit status, so 0 means Ctrl-C ended it cleanly.
    EXPECT_TRUE(terminal->WaitForOutput("fg status 0\n", Scaled(10000ms))) << "Ctrl-C did not end it: " << shown;
    ASSERT_TRUE(terminal->Wait(Scaled(10000ms)));
    EXPECT_EQ(0, terminal->ExitStatus());
    // Equal first and last positions mean the message appears exactly once, since it was already
    // found above.
    EXPECT_EQ(shown.find(why), shown.rfind(why)) << "said more than once: " << shown;
    EXPECT_FALSE(Exists(dir)) << "directory left behind";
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
    // Waiting for text that never appears serves as a timed 1 s pause while CPU use is measured.
    EXPECT_FALSE(sim.process->WaitForStderr("never printed", 1000ms));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // CPU time over the pause must stay below 30% of the wall time.
    EXPECT_LT(CpuSeconds(sim.process->Pid()) - before, 0.3 * wall) << "it spins on the pending connections";
    const std::string& err = sim.process->Stderr();
    EXPECT_EQ(err.find("cannot accept"), err.rfind("cannot accept")) << err;
    clients.clear();
    // The closed connections are still queued until it accepts them again.
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + Scaled(10000ms);
    bool served = false;
    // Each try uses a fresh client and gets a 1 s reply limit, with a 50 ms pause between tries,
    // until the scaled 10 s deadline.
    while (!served && std::chrono::steady_clock::now() < deadline) {
        RawClient late(sim.dir + "/AccelHal");
        served = late.Connected() && late.Request(wire::Op::DoDiagnostics, 1, {}) && late.ReadStatus(1000ms, status);
        if (!served) (void)sim.process->WaitForStderr("never printed", 50ms);
    }
    EXPECT_TRUE(served) << sim.process->Stderr();
    EXPECT_EQ(0, status);
}
