// The system log with a real logger: rsyslogd on /dev/log in a private mount
// and PID namespace (real-syslog-run, next to this file), DiagnosticsCli -b
// and -p against devicesim. Records arrive with the program's name and
// process id, their text and the severity their level gives; a logger that
// stops reading with its queue full delays neither test beyond its hold.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "SimulatedDevice.h"

using namespace testsupport;

namespace {

std::string ScriptPath() {
    const std::string source = __FILE__;
    return source.substr(0, source.rfind('/') + 1) + "real-syslog-run";
}

bool OnPath(const std::string& program) {
    ChildProcess::Options options;
    options.argv = {"sh", "-c", "command -v " + program};
    return testsupport::Run(options, Scaled(milliseconds(10000))).status == 0;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// One record as the daemon wrote it: SEVERITY|NAME|PID| TEXT.
struct Received {
    std::string severity;
    std::string name;
    std::string pid;
    std::string text;
};

std::vector<Received> ParseMessages(const std::string& file) {
    std::vector<Received> records;
    for (const std::string& line : SplitLines(file)) {
        std::istringstream fields(line);
        Received record;
        std::getline(fields, record.severity, '|');
        std::getline(fields, record.name, '|');
        std::getline(fields, record.pid, '|');
        std::getline(fields, record.text);
        if (!record.text.empty() && record.text[0] == ' ') record.text.erase(0, 1);
        records.push_back(record);
    }
    return records;
}

// One run of the program: PHASE OPTION PID STATUS MILLISECONDS.
struct ProgramRun {
    std::string pid;
    int status = -1;
    long ms = -1;
    std::string out;
};

std::map<std::string, ProgramRun> ParseRuns(const std::string& work) {
    std::map<std::string, ProgramRun> runs;
    for (const std::string& line : SplitLines(ReadFile(work + "/runs"))) {
        std::istringstream fields(line);
        std::string phase;
        std::string option;
        ProgramRun run;
        fields >> phase >> option >> run.pid >> run.status >> run.ms;
        const std::string name = phase + option;
        std::string output = work;
        output.append("/").append(name).append(".out");
        run.out = ReadFile(output);
        runs[name] = run;
    }
    return runs;
}

std::vector<Received> From(const std::vector<Received>& records, const std::string& pid) {
    std::vector<Received> mine;
    for (const Received& record : records) {
        if (record.name == "DiagnosticsCli" && record.pid == pid) mine.push_back(record);
    }
    return mine;
}

const char kPowerReport[] =
    "System Voltages:\n"
    "  car battery  = 12.6 volts\n"
    "  coin battery = 3.05 volts\n";
const std::regex kBrightnessStep(R"(Diagnostics\.cpp:\d+ set brightness level .*)");
const std::regex kVoltageSample(R"(Diagnostics\.cpp:\d+ handleVoltage: car\(126\), coin\(305\))");
const std::regex kVoltageSummary(R"(Diagnostics\.cpp:\d+ After monitoring Power voltages: status\(1\): .*)");

// The brightness sweep logs 22 steps at level 0x04 (notice); the power test
// logs each sample at 0x04 (notice) and its summary at 0x20 (debug).
void ExpectBrightnessRecords(const std::vector<Received>& records) {
    ASSERT_EQ(22u, records.size());
    for (const Received& record : records) {
        EXPECT_EQ("notice", record.severity) << record.text;
        EXPECT_TRUE(std::regex_match(record.text, kBrightnessStep)) << record.text;
    }
    EXPECT_EQ(" set brightness level off", records.front().text.substr(records.front().text.find(' ')));
    EXPECT_EQ(" set brightness level default", records.back().text.substr(records.back().text.find(' ')));
}

void ExpectPowerRecords(const std::vector<Received>& records) {
    ASSERT_GE(records.size(), 2u);
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        EXPECT_EQ("notice", records[i].severity) << records[i].text;
        EXPECT_TRUE(std::regex_match(records[i].text, kVoltageSample)) << records[i].text;
    }
    EXPECT_EQ("debug", records.back().severity);
    EXPECT_TRUE(std::regex_match(records.back().text, kVoltageSummary)) << records.back().text;
}

TEST(RealSystemLogger, GetsEveryRecordWithNamePidTextAndSeverityAndWhenStalledDelaysNoTest) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: runs rsyslogd on /dev/log in a private mount namespace";
    ASSERT_TRUE(OnPath("rsyslogd")) << "rsyslogd is missing: scripts/need-packages suite installs it";
    ASSERT_TRUE(OnPath("unshare")) << "unshare is missing: apt-get install util-linux";
    TempDir work;
    ChildProcess::Options options;
    options.argv = {"unshare",      "--mount",      "--pid", "--fork", "--kill-child", "--mount-proc",
                    "--propagation", "private", ScriptPath(), work.Path()};
    options.environment = {"DIAGNOSTICSCLI=" + Joined(DiagnosticsCliCommand()),
                           "DEVICESIM=" + Joined(DevicesimCommand())};
    // Two rounds of -b (13 s) and -p side by side, the daemon's start and a
    // filler that is stopped after 3 s; a hang shows as a run cut short here
    // (the namespace dies with its first process, taking every other).
    const RunResult scenario = testsupport::Run(options, Scaled(milliseconds(90000)));
    ASSERT_TRUE(scenario.finished) << "hung; runs so far:\n" << ReadFile(work.Path() + "/runs");
    ASSERT_EQ(0, scenario.status) << scenario.err;

    const std::map<std::string, ProgramRun> runs = ParseRuns(work.Path());
    const std::vector<Received> records = ParseMessages(ReadFile(work.Path() + "/messages"));
    ASSERT_EQ(4u, runs.size()) << ReadFile(work.Path() + "/runs");
    for (const auto& [name, run] : runs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0, run.status);
        EXPECT_EQ(name.find("-p") != std::string::npos ? kPowerReport : "", run.out);
    }
    {
        SCOPED_TRACE("the daemon reads");
        ExpectBrightnessRecords(From(records, runs.at("reading-b").pid));
        ExpectPowerRecords(From(records, runs.at("reading-p").pid));
    }
    {
        SCOPED_TRACE("the daemon is stopped with its queue full");
        EXPECT_EQ("124\n", ReadFile(work.Path() + "/fill")) << "the filler did not block: the queue never filled";
        const long brightnessHold = 13000;
        const long powerHold = 8000;
        const long slack = Scaled(milliseconds(5000)).count();
        EXPECT_GE(runs.at("stalled-b").ms, brightnessHold);
        EXPECT_LE(runs.at("stalled-b").ms, brightnessHold + slack);
        EXPECT_LE(runs.at("stalled-p").ms, powerHold + slack);
        EXPECT_TRUE(From(records, runs.at("stalled-b").pid).empty()) << "records were queued, not dropped";
        EXPECT_TRUE(From(records, runs.at("stalled-p").pid).empty()) << "records were queued, not dropped";
    }
}

}  // namespace
