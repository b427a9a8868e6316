// Log records: the mask, the "File.cpp:LINE message" text, the log file
// and the system log (a fake logger at the client's socket path).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ErrnoText.h"
#include "FakeSystemLogger.h"
#include "LogClient.h"
#include "Protocol.h"
#include "SimulatedDevice.h"

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// Points VIVU_LOG_FILE at a fresh file and restores the mask afterwards.
class LogToFile : public testing::Test {
protected:
    // LogToFile saves the process-wide mask and points VIVU_LOG_FILE at a fresh file in a
    // temporary directory, and TearDown undoes both, so each test may change the mask and the
    // environment. Records are logged with VIVU_LOG and read back from the file, which Prefix and
    // Lines help match. LogToBoth also points the client's system log path at a fake logger's
    // socket, so each record can be taken back as a datagram too. The datagram is checked for its
    // header, severity, escaping and drop count. The last tests point the log file at a FIFO, a
    // sparse file past 4 GiB and a pseudo-terminal.
    void SetUp() override {
        savedMask = LogClient::Instance().Level();
        path = scratch.Path() + "/log.txt";
        testsupport::SetEnv("VIVU_LOG_FILE", path);
    }
    void TearDown() override {
        // The client is a singleton shared by every test in the process, so its mask is put back
        // after each.
        LogClient::Instance().Level(savedMask);
        testsupport::UnsetEnv("VIVU_LOG_FILE");
    }
    std::string Prefix(const char* level) const {
        // Every record starts "NAME[PID] <LEVEL> ", with the level as text such as "0x04".
        return LogClient::Instance().ProcessName() + "[" + std::to_string(getpid()) + "] <" + level + "> ";
    }
    std::string Written() const { return ReadFile(path); }

    TempDir scratch;
    std::string path;
    unsigned savedMask = 0;
};

// A part of a record's message that counts how often it was put together.
struct CountedPart {
    // Counted on each call of Text, so a test sees whether the message was put together at all.
    int evaluated = 0;
    std::string Text() {
        ++evaluated;
        return "costly";
    }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Splits at each newline; a final newline adds no empty line, so N records give N entries.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST_F(LogToFile, RecordCarriesNamePidLevelThenSourceFileLineAndMessage) {
    LogClient::Instance().Level(protocol::log_level::kNotice);
    // The record carries the line of the VIVU_LOG call, which is the next one.
    const int line = __LINE__ + 1;
    VIVU_LOG(protocol::log_level::kNotice, "brightness level " << 7 << " on " << std::string("front"));
    // Only the source file's base name appears, then the whole streamed message, then one newline.
    EXPECT_EQ(Prefix("0x04") + "LogTest.cpp:" + std::to_string(line) + " brightness level 7 on front\n", Written());
}

TEST_F(LogToFile, RecordsAreAppendedOneLineEach) {
    // The default mask lets through both error (0x01) and warning (0x02) records.
    LogClient::Instance().Level(protocol::log_level::kDefaultMask);
    VIVU_LOG(protocol::log_level::kError, "first");
    VIVU_LOG(protocol::log_level::kWarning, "second");
    const std::vector<std::string> lines = Lines(Written());
    ASSERT_EQ(2u, lines.size());
    // rfind from position 0 giving 0 is a starts-with check.
    EXPECT_EQ(0u, lines[0].rfind(Prefix("0x01") + "LogTest.cpp:", 0)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(" first"));
    EXPECT_EQ(0u, lines[1].rfind(Prefix("0x02") + "LogTest.cpp:", 0)) << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find(" second"));
}

TEST_F(LogToFile, MaskedOffRecordWritesNothingAndDoesNotEvaluateItsMessage) {
    LogClient::Instance().Level(protocol::log_level::kError);
    CountedPart part;
    // kInfo is outside a mask of kError alone, so the streamed expression is not evaluated at all.
    VIVU_LOG(protocol::log_level::kInfo, "value " << part.Text());
    EXPECT_EQ(0, part.evaluated);
    EXPECT_EQ("", Written());

    VIVU_LOG(protocol::log_level::kError, "value " << part.Text());
    EXPECT_EQ(1, part.evaluated);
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
    // A record at 0x05 under mask 0x04 shares one bit, so it is written, with its whole level,
    // 0x05, as text; 0x04 under 0x03 shares none.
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
    // The set covers zero, the top bit and every bit, each read back unchanged.
    for (unsigned mask : {0u, 0x1u, 0x8000001Fu, 0xFFFFFFFFu}) {
        log.Level(mask);
        EXPECT_EQ(mask, log.Level());
    }
    log.Level(saved);
}

TEST(LogClientFile, DashSendsRecordsToStandardError) {
    const unsigned saved = LogClient::Instance().Level();
    LogClient::Instance().Level(protocol::log_level::kError);
    // A file name of "-" sends records to standard error, which gtest captures here.
    testsupport::SetEnv("VIVU_LOG_FILE", "-");
    testing::internal::CaptureStderr();
    VIVU_LOG(protocol::log_level::kError, "to the terminal");
    const std::string err = testing::internal::GetCapturedStderr();
    testsupport::UnsetEnv("VIVU_LOG_FILE");
    LogClient::Instance().Level(saved);
    EXPECT_NE(std::string::npos, err.find("<0x01> LogTest.cpp:")) << err;
    EXPECT_NE(std::string::npos, err.find(" to the terminal\n")) << err;
}

TEST_F(LogToFile, RecordsFromManyThreadsNeverShareALine) {
    LogClient::Instance().Level(protocol::log_level::kWarning);
    constexpr int kThreads = 4;
    constexpr int kRecords = 100;
    // Each record ends with 200 x's, so a record written in pieces among other threads' output
    // would show as a split or mixed line.
    const std::string padding(200, 'x');
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &padding] {
            for (int n = 0; n < kRecords; ++n) VIVU_LOG(protocol::log_level::kWarning, "thread " << t << " record " << n << " " << padding);
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::vector<std::string> lines = Lines(Written());
    ASSERT_EQ(static_cast<std::size_t>(kThreads * kRecords), lines.size());
    for (const std::string& line : lines) {
        // A record starting mid-line or cut short fails the prefix or padding check; merged
        // records make fewer than 400 lines.
        ASSERT_EQ(0u, line.rfind(Prefix("0x02") + "LogTest.cpp:", 0)) << line;
        ASSERT_EQ(padding, line.substr(line.size() - padding.size())) << line;
    }
}

namespace {

// Records go to a fresh log file and to a fake system logger.
class LogToBoth : public LogToFile {
protected:
    void SetUp() override {
        // The base SetUp runs first, for the scratch directory the socket is made in.
        LogToFile::SetUp();
        logger = std::make_unique<testsupport::FakeSystemLogger>(scratch.Path() + "/log.sock");
        // SystemLogPath returns the path in use before, which TearDown sets back ahead of the base
        // TearDown.
        savedLoggerPath = LogClient::Instance().SystemLogPath(logger->Path());
    }
    void TearDown() override {
        (void)LogClient::Instance().SystemLogPath(savedLoggerPath);
        LogToFile::TearDown();
    }
    std::string NextDatagram() {
        const std::optional<std::string> got = logger->Next(testsupport::Scaled(std::chrono::milliseconds(2000)));
        // A missing datagram becomes text that fails the later match, so no empty optional is
        // read.
        return got ? *got : "(nothing arrived)";
    }
    // "<PRI>Mmm dd hh:mm:ss NAME[PID]: " as the C library writes it.
    std::string DatagramPattern(int priority) const {
        // The day of month is two characters, a space or a digit and then a digit.
        return "<" + std::to_string(priority) + R"(>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d )" +
               LogClient::Instance().ProcessName() + R"(\[)" + std::to_string(getpid()) + R"(\]: )";
    }

    std::unique_ptr<testsupport::FakeSystemLogger> logger;
    std::string savedLoggerPath;
};

struct SeverityCase {
    unsigned level;
    int priority;  // facility user (8) | severity
    friend void PrintTo(const SeverityCase& c, std::ostream* out) { *out << "level 0x" << std::hex << c.level; }
};

class LogSeverity : public LogToBoth, public testing::WithParamInterface<SeverityCase> {};

// The priority is 8 plus the severity of the lowest set bit: 0x06 has 0x02, warning, so 12; 0x0D
// has 0x01, error, so 11; 0x10, 0x20 and 0x80 all give debug, 15.
TEST_P(LogSeverity, RecordArrivesWholeWithNamePidAndTheSeverityOfItsMostSevereLevelBit) {
    // Every bit is in the mask, so a record at any level is sent.
    LogClient::Instance().Level(0xFFFFFFFFu);
    const int line = __LINE__ + 1;
    VIVU_LOG(GetParam().level, "brightness " << 7);
    const std::string datagram = NextDatagram();
    EXPECT_TRUE(std::regex_match(datagram, std::regex(DatagramPattern(GetParam().priority) + "LogTest\\.cpp:" +
                                                      std::to_string(line) + " brightness 7")))
        << datagram;
}

// err 3, warning 4, notice 5, info 6, debug 7.
INSTANTIATE_TEST_SUITE_P(Cases, LogSeverity,
                         testing::Values(SeverityCase{0x01, 11}, SeverityCase{0x02, 12}, SeverityCase{0x04, 13},
                                         SeverityCase{0x08, 14}, SeverityCase{0x10, 15}, SeverityCase{0x20, 15},
                                         SeverityCase{0x80, 15}, SeverityCase{0x06, 12}, SeverityCase{0x0D, 11}));

struct EscapeCase {
    const char* name;
    std::string text;
    std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

class LogEscaping : public LogToBoth, public testing::WithParamInterface<EscapeCase> {};

TEST_P(LogEscaping, ControlCharactersAreWrittenOutInBothDestinations) {
    LogClient::Instance().Level(protocol::log_level::kError);
    VIVU_LOG(protocol::log_level::kError, "dir " << GetParam().text << " end");
    // The datagram and the file line must both end with the escaped text.
    const std::string expected = " dir " + GetParam().escaped + " end";
    const std::string datagram = NextDatagram();
    // std::min keeps the start inside the string when the datagram is shorter than the expected
    // text.
    EXPECT_EQ(expected, datagram.substr(datagram.size() - std::min(datagram.size(), expected.size()))) << datagram;
    const std::vector<std::string> lines = Lines(Written());
    // One line only: the newline in the message must not start a second record in the file.
    ASSERT_EQ(1u, lines.size()) << Written();
    EXPECT_EQ(expected, lines[0].substr(lines[0].size() - std::min(lines[0].size(), expected.size()))) << lines[0];
}

// Control characters become \n, \r, \t or \x with two hex digits, DEL included; the bytes of UTF-8
// text pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogEscaping,
    testing::Values(EscapeCase{"Newline", "/run\nDiagnosticsCli[1] <0x01> forged", "/run\\nDiagnosticsCli[1] <0x01> forged"},
                    EscapeCase{"CarriageReturn", "a\rb", "a\\rb"}, EscapeCase{"Tab", "a\tb", "a\\tb"},
                    EscapeCase{"Escape", "\x1b[2J", "\\x1b[2J"}, EscapeCase{"Delete", "a\x7f", "a\\x7f"},
                    EscapeCase{"Bell", std::string("\x07", 1), "\\x07"},
                    EscapeCase{"Utf8Unchanged", "caf\xc3\xa9", "caf\xc3\xa9"},
                    EscapeCase{"PlainUnchanged", "/run/vivu", "/run/vivu"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST_F(LogToBoth, ALoggerThatStopsReadingMakesRecordsDropAndTheNextOneThatArrivesSaysHowMany) {
    LogClient::Instance().Level(protocol::log_level::kWarning);
    // Far more than a logger's queue holds (net.unix.max_dgram_qlen datagrams
    // and the sender's buffer); the loop ends only because no record waits.
    constexpr int kRecords = 20000;
    // Logging does not block on the stalled logger: a record that finds its queue full is dropped
    // from the system log only.
    for (int n = 0; n < kRecords; ++n) VIVU_LOG(protocol::log_level::kWarning, "record " << n);
    // Drain takes what the logger had queued; the rest, 20000 minus that, were dropped.
    const std::size_t queued = logger->Drain().size();
    ASSERT_LT(queued, static_cast<std::size_t>(kRecords));
    VIVU_LOG(protocol::log_level::kWarning, "after the stall");
    const std::string datagram = NextDatagram();
    // The next record that arrives carries the number dropped since the last one that was sent.
    EXPECT_NE(std::string::npos,
              datagram.find(" after the stall [earlier records dropped: " + std::to_string(kRecords - queued) + "]"))
        << datagram;
    // All 20001 records are in the log file, the dropped datagrams included.
    EXPECT_EQ(static_cast<std::size_t>(kRecords + 1), Lines(Written()).size()) << "the log file misses none";
}

TEST_F(LogToBoth, WithNoLoggerAndNoLogFileARecordIsNotPutTogether) {
    logger->Stop();
    (void)LogClient::Instance().SystemLogPath(logger->Path());  // the next record looks at once
    testsupport::UnsetEnv("VIVU_LOG_FILE");
    LogClient::Instance().Level(protocol::log_level::kError);
    CountedPart part;
    VIVU_LOG(protocol::log_level::kError, "value " << part.Text());
    // With no logger to reach and no log file, the message is not evaluated.
    EXPECT_EQ(0, part.evaluated);

    testsupport::SetEnv("VIVU_LOG_FILE", path);
    VIVU_LOG(protocol::log_level::kError, "value " << part.Text());
    EXPECT_EQ(1, part.evaluated) << "a log file alone is somewhere to go";
    EXPECT_NE(std::string::npos, Written().find("value costly"));
}

TEST_F(LogToBoth, WithNoLoggerPresentRecordsStillReachTheLogFile) {
    logger->Stop();
    LogClient::Instance().Level(protocol::log_level::kError);
    // A stopped logger loses only the datagrams; all 100 lines reach the file.
    for (int n = 0; n < 100; ++n) VIVU_LOG(protocol::log_level::kError, "record " << n);
    EXPECT_EQ(100u, Lines(Written()).size());
}

TEST_F(LogToFile, AFifoWithAReaderGetsNoRecord) {
    const std::string fifo = scratch.Path() + "/log.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Read end first: with a reader present, opening for writing succeeds.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    testsupport::SetEnv("VIVU_LOG_FILE", fifo);
    LogClient::Instance().Level(protocol::log_level::kError);
    VIVU_LOG(protocol::log_level::kError, "not for a pipe");
    if (reader >= 0) {
        char byte = 0;
        // Any result above zero means a byte reached the pipe.
        EXPECT_GE(0, read(reader, &byte, 1)) << "a record went into the pipe";  // 0: its writer came and went
        EXPECT_EQ(0, close(reader));
    }
}

// The mirror may grow past what a 32-bit file offset reaches (here a sparse
// file of over 4 GiB, which takes no disk). The test makes and reads the file
// through the explicitly 64-bit calls, so that what it finds depends on the
// log client's build and not on its own.
TEST_F(LogToFile, AFileLargerThan32BitOffsetsReachGetsTheRecordAppended) {
    // 4 GiB plus 4096 bytes is 4294971392, past what a 32-bit offset can address.
    constexpr off64_t kLargeSize = (off64_t{4} << 30) + 4096;
    const int created = open64(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(created, 0) << errno_text::Describe(errno);
    // Extending with ftruncate64 makes a sparse file of that size without writing its bytes.
    ASSERT_EQ(0, ftruncate64(created, kLargeSize)) << errno_text::Describe(errno);
    ASSERT_EQ(0, close(created));
    LogClient::Instance().Level(protocol::log_level::kError);
    const int line = __LINE__ + 1;
    VIVU_LOG(protocol::log_level::kError, "past 4 GiB");

    const std::string expected = Prefix("0x01") + "LogTest.cpp:" + std::to_string(line) + " past 4 GiB\n";
    const int log = open64(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(log, 0) << errno_text::Describe(errno);
    struct stat64 status {};
    EXPECT_EQ(0, fstat64(log, &status));
    // The new size is the old one plus exactly one record, so the record was appended at the end.
    EXPECT_EQ(kLargeSize + static_cast<off64_t>(expected.size()), status.st_size)
        << "nothing or not one record was appended";
    std::string appended(expected.size(), '\0');
    // pread64 at the old size reads back just the appended record.
    EXPECT_EQ(static_cast<ssize_t>(appended.size()), pread64(log, appended.data(), appended.size(), kLargeSize));
    EXPECT_EQ(expected, appended);
    EXPECT_EQ(0, close(log));
}

TEST_F(LogToFile, ATerminalGetsRecords) {
    // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    char terminal[128] = {};
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    // grantpt and unlockpt come before ptsname_r, which gives the path of the terminal's other
    // side for the log client to open.
    ASSERT_EQ(0, ptsname_r(master, terminal, sizeof terminal));
    testsupport::SetEnv("VIVU_LOG_FILE", terminal);
    LogClient::Instance().Level(protocol::log_level::kError);
    VIVU_LOG(protocol::log_level::kError, "onto the terminal");
    pollfd readable{master, POLLIN, 0};
    // poll waits, up to a scaled 2 s, for the record to become readable on the master side.
    ASSERT_EQ(1, poll(&readable, 1, static_cast<int>(testsupport::Scaled(std::chrono::milliseconds(2000)).count())));
    char text[512] = {};
    const ssize_t n = read(master, text, sizeof text - 1);
    EXPECT_GT(n, 0);
    EXPECT_NE(nullptr, std::strstr(text, " onto the terminal")) << text;
    EXPECT_EQ(0, close(master));
}

}  // namespace
