// Log records: the mask, the "File.cpp:LINE message" text and the log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LogClient.h"
#include "SimulatedDevice.h"

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// Points VIVU_LOG_FILE at a fresh file and restores the mask afterwards.
class LogToFile : public testing::Test {
protected:
    void SetUp() override {
        savedMask = LogClient::Instance().Level();
        path = scratch.Path() + "/log.txt";
        testsupport::SetEnv("VIVU_LOG_FILE", path);
    }
    void TearDown() override {
        LogClient::Instance().Level(savedMask);
        testsupport::UnsetEnv("VIVU_LOG_FILE");
    }
    std::string Prefix(const char* level) const {
        return LogClient::Instance().ProcessName() + "[" + std::to_string(getpid()) + "] <" + level + "> ";
    }
    std::string Written() const { return ReadFile(path); }

    TempDir scratch;
    std::string path;
    unsigned savedMask = 0;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST_F(LogToFile, RecordCarriesNamePidLevelThenSourceFileLineAndMessage) {
    LogClient::Instance().Level(0x04);
    const int line = __LINE__ + 1;
    VIVU_LOG(0x04, "brightness level " << 7 << " on " << std::string("front"));
    EXPECT_EQ(Prefix("0x04") + "LogTest.cpp:" + std::to_string(line) + " brightness level 7 on front\n", Written());
}

TEST_F(LogToFile, RecordsAreAppendedOneLineEach) {
    LogClient::Instance().Level(0x03);
    VIVU_LOG(0x01, "first");
    VIVU_LOG(0x02, "second");
    const std::vector<std::string> lines = Lines(Written());
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].rfind(Prefix("0x01") + "LogTest.cpp:", 0)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(" first"));
    EXPECT_EQ(0u, lines[1].rfind(Prefix("0x02") + "LogTest.cpp:", 0)) << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find(" second"));
}

TEST_F(LogToFile, MaskedOffRecordWritesNothingAndDoesNotEvaluateItsMessage) {
    LogClient::Instance().Level(0x01);
    int evaluated = 0;
    auto expensive = [&evaluated] {
        ++evaluated;
        return std::string("costly");
    };
    VIVU_LOG(0x08, "value " << expensive());
    EXPECT_EQ(0, evaluated);
    EXPECT_EQ("", Written());

    VIVU_LOG(0x01, "value " << expensive());
    EXPECT_EQ(1, evaluated);
    EXPECT_NE(std::string::npos, Written().find("value costly"));
}

struct MaskCase {
    unsigned mask;
    unsigned level;
    bool written;
    const char* levelText;
    friend void PrintTo(const MaskCase& c, std::ostream* out) {
        *out << "mask 0x" << std::hex << c.mask << " level 0x" << c.level;
    }
};

class LogMask : public LogToFile, public testing::WithParamInterface<MaskCase> {};

TEST_P(LogMask, RecordIsWrittenWhenAnyOfItsLevelBitsIsInTheMask) {
    LogClient::Instance().Level(GetParam().mask);
    VIVU_LOG(GetParam().level, "probe");
    const std::string text = Written();
    if (GetParam().written) {
        EXPECT_EQ(0u, text.rfind(Prefix(GetParam().levelText), 0)) << text;
        EXPECT_NE(std::string::npos, text.find(" probe\n"));
    } else {
        EXPECT_EQ("", text);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogMask,
                         testing::Values(MaskCase{0x03, 0x01, true, "0x01"}, MaskCase{0x03, 0x02, true, "0x02"},
                                         MaskCase{0x03, 0x04, false, ""}, MaskCase{0x0C, 0x08, true, "0x08"},
                                         MaskCase{0x00, 0x01, false, ""}, MaskCase{0x04, 0x05, true, "0x05"},
                                         MaskCase{0xFFFFFFFFu, 0x100, true, "0x100"}));

TEST(LogClientMask, SetterAndGetterAgreeOnEveryBit) {
    LogClient& log = LogClient::Instance();
    const unsigned saved = log.Level();
    for (unsigned mask : {0u, 0x1u, 0x8000001Fu, 0xFFFFFFFFu}) {
        log.Level(mask);
        EXPECT_EQ(mask, log.Level());
    }
    log.Level(saved);
}

TEST(LogClientFile, DashSendsRecordsToStandardError) {
    const unsigned saved = LogClient::Instance().Level();
    LogClient::Instance().Level(0x01);
    testsupport::SetEnv("VIVU_LOG_FILE", "-");
    testing::internal::CaptureStderr();
    VIVU_LOG(0x01, "to the terminal");
    const std::string err = testing::internal::GetCapturedStderr();
    testsupport::UnsetEnv("VIVU_LOG_FILE");
    LogClient::Instance().Level(saved);
    EXPECT_NE(std::string::npos, err.find("<0x01> LogTest.cpp:")) << err;
    EXPECT_NE(std::string::npos, err.find(" to the terminal\n")) << err;
}

TEST_F(LogToFile, RecordsFromManyThreadsNeverShareALine) {
    LogClient::Instance().Level(0x02);
    constexpr int kThreads = 4;
    constexpr int kRecords = 100;
    const std::string padding(200, 'x');
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &padding] {
            for (int n = 0; n < kRecords; ++n) VIVU_LOG(0x02, "thread " << t << " record " << n << " " << padding);
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::vector<std::string> lines = Lines(Written());
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kRecords), lines.size());
    for (const std::string& line : lines) {
        ASSERT_EQ(0u, line.rfind(Prefix("0x02") + "LogTest.cpp:", 0)) << line;
        ASSERT_EQ(padding, line.substr(line.size() - padding.size())) << line;
    }
}
