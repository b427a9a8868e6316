// The console's writers and the text of console lines and log records:
// values look as a standard stream with default settings prints them, a
// line goes out whole when it ends, and the first failed write is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "Console.h"
#include "LogClient.h"
#include "OwnedFd.h"

using testsupport::OwnedFd;

namespace {

// An unscoped enumerator converts to int on its own, so a default stream prints this as 7, and the
// record must print the same.
enum Unscoped { kUnscopedSeven = 7 };
// A scoped enumerator converts to nothing implicitly; the Hex test below expects the record to
// print its underlying number, 3.
enum class Scoped : std::uint16_t { kThree = 3 };

// One value put into a record and into a stream with default settings.
struct InsertionCase {
    const char* name;
    // Both functions take the same captured value, so each case compares one value written two
    // ways.
    std::function<void(LogText&)> intoText;
    std::function<void(std::ostream&)> intoStream;
};

template <typename Value>
InsertionCase Inserting(const char* name, Value value) {
    // The value is captured by copy in both lambdas, so each case keeps its own value after
    // Inserting returns.
    return InsertionCase{name, [value](LogText& text) { text << value; },
                         [value](std::ostream& stream) { stream << value; }};
}

// Gtest calls this to show a parameter in failure output; printing only the name avoids printing
// the two std::function members.
void PrintTo(const InsertionCase& c, std::ostream* out) { *out << c.name; }

class InsertionTest : public testing::TestWithParam<InsertionCase> {};

TEST_P(InsertionTest, PrintsTheValueAsAStreamWithDefaultSettingsWould) {
    LogText text;
    GetParam().intoText(text);
    std::ostringstream stream;
    GetParam().intoStream(stream);
    EXPECT_EQ(stream.str(), text.Text());
}

// Chars of all three kinds print as characters, bools as 1 and 0 because boolalpha is off by
// default, and doubles use the default precision of 6, so 12.0 prints as 12, 1234567.891 as
// 1.23457e+06 and 0.000012345 as 1.2345e-05.
INSTANTIATE_TEST_SUITE_P(
    Values, InsertionTest,
    testing::Values(Inserting("text", "brightness level"), Inserting("string", std::string("front")),
                    Inserting("char", 'x'), Inserting("unsigned char", static_cast<unsigned char>('A')),
                    Inserting("signed char", static_cast<signed char>('b')), Inserting("bool true", true),
                    Inserting("bool false", false), Inserting("zero", 0), Inserting("negative int", -42),
                    Inserting("smallest int", INT_MIN), Inserting("largest unsigned", UINT_MAX),
                    Inserting("uint16", static_cast<std::uint16_t>(0x8000)), Inserting("short", static_cast<short>(-7)),
                    Inserting("long long", LLONG_MIN), Inserting("unsigned long long", ULLONG_MAX),
                    Inserting("size", std::size_t{4096}), Inserting("unscoped enumerator", kUnscopedSeven),
                    Inserting("whole double", 12.0), Inserting("double", 12.6), Inserting("small double", 3.05),
                    Inserting("double of many digits", 1234567.891), Inserting("tiny double", 0.000012345)),
    [](const testing::TestParamInfo<InsertionCase>& info) {
        // Gtest test names allow no spaces, so "unsigned long long" becomes "unsigned_long_long".
        std::string name = info.param.name;
        for (char& c : name) {
            if (c == ' ') c = '_';
        }
        return name;
    });

TEST(Insertion, WritesAScopedEnumeratorAsItsNumberAndHexWithoutAPrefix) {
    LogText text;
    // Hex writes only the digits, so 0x8000 gives "8000" after the literal " item 0x", and zero
    // gives a single "0".
    text << Scoped::kThree << " item 0x" << text::Hex{0x8000} << " " << text::Hex{0};
    EXPECT_EQ("3 item 0x8000 0", text.Text());
}

// A pipe whose ends close with the test.
struct Pipe {
    Pipe() {
        int ends[2] = {-1, -1};
        // If pipe2 fails, both ends stay null and Ok() reports it; SetUp then stops the test
        // before any end is used.
        if (pipe2(ends, O_CLOEXEC) == 0) {
            read = std::make_unique<OwnedFd>(ends[0]);
            write = std::make_unique<OwnedFd>(ends[1]);
        }
    }
    bool Ok() const { return read && write; }
    // What the pipe holds now, without waiting.
    std::string Available() const {
        std::string text;
        char buffer[8192];
        // The read end is made non-blocking, so an empty pipe makes read fail at once and the loop
        // returns what it has so far, or "" when the pipe is empty.
        const int flags = fcntl(read->Get(), F_GETFL);
        (void)fcntl(read->Get(), F_SETFL, flags | O_NONBLOCK);
        for (ssize_t n; (n = ::read(read->Get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        return text;
    }
    // These are pointers so that a failed pipe2 can leave them null and a test can close the read
    // end early.
    std::unique_ptr<OwnedFd> read;
    std::unique_ptr<OwnedFd> write;
};

class WriterTest : public testing::Test {
protected:
    void SetUp() override {
        // The assertion returns from SetUp before SIGPIPE is touched when the pipe is missing.
        ASSERT_TRUE(pipe.Ok()) << "pipe2: " << errno;
        previousPipeSignal = signal(SIGPIPE, SIG_IGN);  // a gone reader is EPIPE, as in the program
    }
    void TearDown() override { (void)signal(SIGPIPE, previousPipeSignal); }

    Pipe pipe;
    // The writer gets this zero-filled storage of exactly kBufferSize bytes as its buffer.
    char buffer[console::Writer::kBufferSize] = {};
    void (*previousPipeSignal)(int) = SIG_DFL;
};

TEST_F(WriterTest, WritesALineWhenItEndsAndNotBefore) {
    console::Writer writer(pipe.write->Get(), buffer);
    writer << "Button("
           << "Power"
           << "), ticks(" << 42u;
    // Nothing may reach the pipe before the line ends.
    EXPECT_EQ("", pipe.Available());
    writer << ")" << console::endl;
    EXPECT_EQ("Button(Power), ticks(42)\n", pipe.Available());
    EXPECT_TRUE(writer.Good());
}

TEST_F(WriterTest, WritesOutAFullBufferAndKeepsTheRestForTheLineEnd) {
    console::Writer writer(pipe.write->Get(), buffer);
    // This is ten bytes longer than the buffer: a full buffer's worth is written while inserting,
    // and the last ten wait for console::endl.
    const std::string longer(console::Writer::kBufferSize + 10, 'x');
    writer << longer;
    EXPECT_EQ(console::Writer::kBufferSize, pipe.Available().size());
    writer << console::endl;
    EXPECT_EQ(std::string(10, 'x') + "\n", pipe.Available());
}

TEST_F(WriterTest, KeepsTheFirstFailureAndWritesNothingMoreUntilRestarted) {
    console::Writer writer(pipe.write->Get(), buffer);
    // With no reader left, the next write fails with EPIPE, since SIGPIPE is ignored.
    pipe.read->Close();
    writer << "lost" << console::endl;
    EXPECT_FALSE(writer.Good());
    EXPECT_EQ(EPIPE, writer.Error());
    writer << "also lost" << console::endl;
    // A second failing line keeps the first error, EPIPE, rather than replacing it.
    EXPECT_EQ(EPIPE, writer.Error());

    // Restart clears the kept failure, so Good() is true again and Error() reads 0.
    writer.Restart();
    EXPECT_TRUE(writer.Good());
    EXPECT_EQ(0, writer.Error());
}

}  // namespace
