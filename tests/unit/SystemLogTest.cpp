// The system log's socket on its own, with the time given by the test: the
// datagram's form, its timestamp on either side of 2038, reconnection at
// most once a second, drops counted and reported, a restarted logger
// followed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

#include "FakeSystemLogger.h"
#include "SimulatedDevice.h"
#include "SystemLog.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

constexpr int kUserNotice = 13;  // facility user (1 << 3) | severity notice (5)
const milliseconds kArrival{2000};

class SystemLogSocketTest : public ::testing::Test {
protected:
    std::string LoggerPath() const { return scratch.Path() + "/log"; }
    TempDir scratch;
    const SystemLogSocket::Clock::time_point t0 = SystemLogSocket::Clock::now();
};

TEST(SystemLogDatagram, HasThePriorityALocalTimestampTheTagAndTheText) {
    const std::string datagram = SystemLogDatagram(kUserNotice, "DiagnosticsCli[812]", "Diagnostics.cpp:42 text");
    EXPECT_TRUE(std::regex_match(
        datagram, std::regex(R"(<13>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d )"
                             R"(DiagnosticsCli\[812\]: Diagnostics\.cpp:42 text)")))
        << datagram;
}

// Local time is UTC for these cases; the process's own zone comes back after.
class UtcTimeZone {
public:
    UtcTimeZone() {
        const char* zone = std::getenv("TZ");
        if (zone != nullptr) saved = zone;
        SetEnv("TZ", "UTC0");
        tzset();
    }
    ~UtcTimeZone() {
        if (saved) {
            SetEnv("TZ", *saved);
        } else {
            UnsetEnv("TZ");
        }
        tzset();
    }
    UtcTimeZone(const UtcTimeZone&) = delete;
    UtcTimeZone& operator=(const UtcTimeZone&) = delete;

private:
    std::optional<std::string> saved;
};

struct TimestampCase {
    const char* when;
    std::int64_t secondsSinceEpoch;
    const char* stamp;
};

void PrintTo(const TimestampCase& c, std::ostream* out) { *out << c.when << " (" << c.secondsSinceEpoch << " s)"; }

class SystemLogTimestampTest : public ::testing::TestWithParam<TimestampCase> {};

// The times are given as 64-bit counts: a build whose time_t is 32 bits
// wide cuts the later ones down to a date in 1901-1970 and fails here.
TEST_P(SystemLogTimestampTest, StampsTheRecordsTimeInLocalTimeWhateverTheYear) {
    const UtcTimeZone utc;
    EXPECT_EQ(GetParam().stamp, SystemLogTimestamp(static_cast<std::time_t>(GetParam().secondsSinceEpoch)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemLogTimestampTest,
    testing::Values(TimestampCase{"LeapDay2024", 1709210096, "Feb 29 12:34:56"},
                    TimestampCase{"LastSecondOf32BitTime", 2147483647, "Jan 19 03:14:07"},
                    TimestampCase{"FirstSecondPast32BitTime", 2147483648, "Jan 19 03:14:08"},
                    TimestampCase{"March2100AfterTheSkippedLeapDay", 4107628799, "Mar  1 23:59:59"},
                    TimestampCase{"PastUnsigned32BitTime", 4294967296, "Feb  7 06:28:16"}),
    [](const testing::TestParamInfo<TimestampCase>& info) { return std::string(info.param.when); });

TEST_F(SystemLogSocketTest, WithNoLoggerRecordsAreDroppedAndTheNextOneThatArrivesSaysHowMany) {
    SystemLogSocket log(LoggerPath());
    EXPECT_FALSE(log.Send(kUserNotice, "t[1]", "first", t0));
    EXPECT_FALSE(log.Send(kUserNotice, "t[1]", "second", t0 + seconds(2)));
    EXPECT_EQ(2u, log.Dropped());
    FakeSystemLogger logger(LoggerPath());
    ASSERT_TRUE(logger.Listening());
    EXPECT_TRUE(log.Send(kUserNotice, "t[1]", "third", t0 + seconds(4)));
    EXPECT_EQ(0u, log.Dropped());
    const std::optional<std::string> got = logger.Next(Scaled(kArrival));
    ASSERT_TRUE(got);
    EXPECT_EQ(": third [earlier records dropped: 2]", got->substr(got->find(':', got->find(']'))));
    EXPECT_TRUE(log.Send(kUserNotice, "t[1]", "fourth", t0 + seconds(4)));
    const std::optional<std::string> next = logger.Next(Scaled(kArrival));
    ASSERT_TRUE(next);
    EXPECT_EQ(": fourth", next->substr(next->find(':', next->find(']')))) << "the count starts again";
}

// With no logger a record costs no connection attempt until a second has
// passed since the last one: a logger that appears meanwhile is not seen yet.
TEST_F(SystemLogSocketTest, AFailedConnectionIsRetriedOnlyAfterASecond) {
    SystemLogSocket log(LoggerPath());
    EXPECT_FALSE(log.Send(kUserNotice, "t[1]", "before", t0));
    FakeSystemLogger logger(LoggerPath());
    ASSERT_TRUE(logger.Listening());
    EXPECT_FALSE(log.Send(kUserNotice, "t[1]", "too soon", t0 + milliseconds(999)));
    EXPECT_TRUE(logger.Drain().empty());
    EXPECT_TRUE(log.Send(kUserNotice, "t[1]", "after a second", t0 + seconds(1)));
    const std::optional<std::string> got = logger.Next(Scaled(kArrival));
    ASSERT_TRUE(got);
    EXPECT_NE(std::string::npos, got->find(": after a second [earlier records dropped: 2]")) << *got;
}

// The question asked before a record is put together: with no logger it is
// answered no (and the record that is then not sent counted as dropped),
// with the same one-second pace as sending.
TEST_F(SystemLogSocketTest, ReachableSaysNoWithoutALoggerCountsTheUnsentRecordAndPacesItsAttempts) {
    SystemLogSocket log(LoggerPath());
    EXPECT_FALSE(log.Reachable(t0));
    FakeSystemLogger logger(LoggerPath());
    ASSERT_TRUE(logger.Listening());
    EXPECT_FALSE(log.Reachable(t0 + milliseconds(999)));
    EXPECT_EQ(2u, log.Dropped());
    EXPECT_TRUE(log.Reachable(t0 + seconds(1)));
    EXPECT_TRUE(log.Reachable(t0 + seconds(1))) << "connected: asks nothing more";
    EXPECT_EQ(2u, log.Dropped());
    EXPECT_TRUE(log.Send(kUserNotice, "t[1]", "reached", t0 + seconds(1)));
    const std::optional<std::string> got = logger.Next(Scaled(kArrival));
    ASSERT_TRUE(got);
    EXPECT_NE(std::string::npos, got->find(": reached [earlier records dropped: 2]")) << *got;
}

TEST_F(SystemLogSocketTest, ARestartedLoggerGetsTheNextRecordAtOnce) {
    FakeSystemLogger logger(LoggerPath());
    SystemLogSocket log(LoggerPath());
    ASSERT_TRUE(log.Send(kUserNotice, "t[1]", "to the first logger", t0));
    ASSERT_TRUE(logger.Next(Scaled(kArrival)));
    logger.Listen();  // a new socket at the same path: the old connection is dead
    ASSERT_TRUE(logger.Listening());
    EXPECT_TRUE(log.Send(kUserNotice, "t[1]", "to the second logger", t0 + seconds(2)));
    const std::optional<std::string> got = logger.Next(Scaled(kArrival));
    ASSERT_TRUE(got);
    EXPECT_NE(std::string::npos, got->find(": to the second logger")) << *got;
    EXPECT_EQ(std::string::npos, got->find("dropped")) << *got;
}

TEST_F(SystemLogSocketTest, ALoggerThatStopsReadingMakesRecordsDropNotWait) {
    FakeSystemLogger logger(LoggerPath());
    SystemLogSocket log(LoggerPath());
    // Far more than any logger's queue holds (the kernel's limit is
    // net.unix.max_dgram_qlen datagrams, and the sender's buffer).
    constexpr int kRecords = 20000;
    const std::string padding(100, 'x');
    for (int n = 0; n < kRecords; ++n) (void)log.Send(kUserNotice, "t[1]", "record " + padding, t0);
    const unsigned long dropped = log.Dropped();
    const std::size_t queued = logger.Drain().size();
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(static_cast<std::size_t>(kRecords), queued + dropped);
    EXPECT_TRUE(log.Send(kUserNotice, "t[1]", "after the stall", t0));
    const std::optional<std::string> got = logger.Next(Scaled(kArrival));
    ASSERT_TRUE(got);
    EXPECT_NE(std::string::npos, got->find(": after the stall [earlier records dropped: " + std::to_string(dropped) + "]"))
        << *got;
}

TEST_F(SystemLogSocketTest, APathTooLongForASocketAddressDropsRecords) {
    SystemLogSocket log(scratch.Path() + "/" + std::string(200, 'l'));
    EXPECT_FALSE(log.Send(kUserNotice, "t[1]", "nowhere", t0));
    EXPECT_EQ(1u, log.Dropped());
}

}  // namespace
