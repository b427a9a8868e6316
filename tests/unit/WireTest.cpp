// The wire format: record layout, checks on received records, word payloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Names.h"
#include "Wire.h"

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

using Bytes = std::vector<unsigned char>;

// Wraps Build as an Event record with sequence 0, so each reject case below can start from a
// record that parses Ok and then change a single byte or length.
Bytes Event(std::uint16_t group, std::uint16_t itemId, const Bytes& payload) {
    return wire::Build(wire::MessageType::Event, group, itemId, 0, payload.data(), payload.size());
}

}  // namespace

// Every header byte has a distinct value, so swapped fields or reversed byte order fail the match.
// Item id 0x8003 also checks that the high bit survives. Going by the expected bytes, the header
// is 16 bytes: two magic, version, type, 16-bit group, 16-bit item id, 32-bit sequence and 32-bit
// payload length.
TEST(WireBuild, LaysOutTheHeaderBigEndianWhateverTheHost) {
    const Bytes payload{0xEE, 0xFF};
    const Bytes record =
        wire::Build(wire::MessageType::Reply, 0x0102, 0x8003, 0x0A0B0C0D, payload.data(), payload.size());
    EXPECT_THAT(record, ElementsAre(0x56, 0x49,              // magic "VI"
                                    0x01,                    // version
                                    0x03,                    // Reply
                                    0x01, 0x02,              // group
                                    0x80, 0x03,              // item id
                                    0x0A, 0x0B, 0x0C, 0x0D,  // sequence
                                    0x00, 0x00, 0x00, 0x02,  // payload length
                                    0xEE, 0xFF));
}

TEST(WireBuild, RecordWithoutPayloadIsJustTheHeader) {
    // A null pointer with length 0 must give a record of exactly kHeaderSize bytes, which still
    // parses Ok with a zero length.
    const Bytes record = wire::Build(wire::MessageType::Hello, 0, 0, 0, nullptr, 0);
    ASSERT_EQ(wire::kHeaderSize, record.size());
    wire::Header header;
    EXPECT_EQ(wire::ParseResult::Ok, wire::Parse(record.data(), record.size(), header));
    EXPECT_EQ(0u, header.payloadLength);
}

TEST(WireParse, ReadsBackEveryHeaderFieldThatBuildWrote) {
    const Bytes payload{1, 2, 3, 4, 5};
    // Each of the four message types makes a round trip. Group 0xFFFE and sequence 0xFFFFFFF0 have
    // their top bits set, so sign extension or truncation while parsing would break the equality
    // checks.
    for (wire::MessageType type : {wire::MessageType::Hello, wire::MessageType::Request, wire::MessageType::Reply,
                                   wire::MessageType::Event}) {
        const Bytes record = wire::Build(type, 0xFFFE, 0x1234, 0xFFFFFFF0u, payload.data(), payload.size());
        wire::Header header;
        ASSERT_EQ(wire::ParseResult::Ok, wire::Parse(record.data(), record.size(), header));
        EXPECT_EQ(type, header.type);
        EXPECT_EQ(0xFFFE, header.group);
        EXPECT_EQ(0x1234, header.itemId);
        EXPECT_EQ(0xFFFFFFF0u, header.sequence);
        EXPECT_EQ(payload.size(), header.payloadLength);
        // Checks that the payload is copied unchanged and placed straight after the header.
        EXPECT_EQ(0, std::memcmp(record.data() + wire::kHeaderSize, payload.data(), payload.size()));
    }
}

TEST(WireParse, AcceptsAPayloadOfExactlyTheMaximumSize) {
    // Taken with PayloadAboveMaximum below, this shows the limit is inclusive: kMaxPayload bytes
    // is accepted and one more is Oversized.
    const Bytes record = Event(1, 1, Bytes(wire::kMaxPayload, 0x5A));
    wire::Header header;
    EXPECT_EQ(wire::ParseResult::Ok, wire::Parse(record.data(), record.size(), header));
    EXPECT_EQ(wire::kMaxPayload, header.payloadLength);
}

// One reject case. The name labels the generated test and is printed by PrintTo, make builds the
// bytes when the test runs, and expected is the result Parse must return.
struct BadRecord {
    const char* name;
    std::function<Bytes()> make;
    wire::ParseResult expected;
    friend void PrintTo(const BadRecord& c, std::ostream* out) { *out << c.name; }
};

class WireParseRejects : public testing::TestWithParam<BadRecord> {};

TEST_P(WireParseRejects, RecordWithTheMatchingResultAndLeavesTheHeaderAlone) {
    const Bytes record = GetParam().make();
    wire::Header header;
    // The sentinel group value is checked after the failed Parse, proving that a rejected record
    // leaves the output header unwritten.
    header.group = 0x4242;
    EXPECT_EQ(GetParam().expected, wire::Parse(record.data(), record.size(), header));
    EXPECT_EQ(0x4242, header.group);
    EXPECT_STRNE("", wire::ParseResultName(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WireParseRejects,
    testing::Values(
        BadRecord{"Empty", [] { return Bytes{}; }, wire::ParseResult::Short},
        BadRecord{"OneByteShortOfAHeader",
                  [] {
                      // An Event with no payload is exactly one header, 16 bytes. Dropping the
                      // last byte leaves 15, which is too short to hold a header.
                      Bytes r = Event(1, 1, {});
                      r.pop_back();
                      return r;
                  },
                  wire::ParseResult::Short},
        BadRecord{"WrongMagic",
                  [] {
                      Bytes r = Event(1, 1, {7});
                      r[1] = 0x4A;
                      return r;
                  },
                  wire::ParseResult::BadMagic},
        BadRecord{"WrongVersion",
                  [] {
                      Bytes r = Event(1, 1, {7});
                      // A wrong version byte reports BadMagic rather than a result of its own, so
                      // version and magic are checked together.
                      r[2] = 2;
                      return r;
                  },
                  wire::ParseResult::BadMagic},
        BadRecord{"TypeZero",
                  [] {
                      Bytes r = Event(1, 1, {7});
                      // Type bytes 0 and 5, in this case and the next, probe both ends of the
                      // accepted type range.
                      r[3] = 0;
                      return r;
                  },
                  wire::ParseResult::UnknownType},
        BadRecord{"TypeAboveEvent",
                  [] {
                      Bytes r = Event(1, 1, {7});
                      r[3] = 5;
                      return r;
                  },
                  wire::ParseResult::UnknownType},
        BadRecord{"PayloadAboveMaximum", [] { return Event(1, 1, Bytes(wire::kMaxPayload + 1, 0)); },
                  wire::ParseResult::Oversized},
        BadRecord{"LengthFieldAboveMaximumOnAShortRecord",
                  [] {
                      Bytes r = Event(1, 1, {7});
                      // Offset 12 is the payload length field. A claimed 0x80000000 bytes on a
                      // one-byte payload gives Oversized, not LengthMismatch, so the maximum is
                      // checked before the length is compared with the bytes present.
                      wire::PutU32(r.data() + 12, 0x80000000u);
                      return r;
                  },
                  wire::ParseResult::Oversized},
        BadRecord{"LengthFieldLongerThanTheBytes",
                  [] {
                      Bytes r = Event(1, 1, {7, 8});
                      // Here the field claims 3 bytes but only 2 follow. Together with the
                      // trailing-byte case below, this means a record must be exactly header plus
                      // stated length.
                      wire::PutU32(r.data() + 12, 3);
                      return r;
                  },
                  wire::ParseResult::LengthMismatch},
        BadRecord{"TrailingBytesAfterThePayload",
                  [] {
                      Bytes r = Event(1, 1, {7, 8});
                      r.push_back(9);
                      return r;
                  },
                  wire::ParseResult::LengthMismatch}),
    [](const testing::TestParamInfo<BadRecord>& info) { return info.param.name; });

TEST(WireParseResultName, NamesEveryResultDistinctly) {
    // Six results are compared pairwise, each pair once, which makes 15 comparisons.
    const std::vector<std::string> names{
        wire::ParseResultName(wire::ParseResult::Ok),          wire::ParseResultName(wire::ParseResult::Short),
        wire::ParseResultName(wire::ParseResult::BadMagic),    wire::ParseResultName(wire::ParseResult::UnknownType),
        wire::ParseResultName(wire::ParseResult::Oversized),   wire::ParseResultName(wire::ParseResult::LengthMismatch)};
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(names[i], names[j]);
    }
}

TEST(WireWords, PackBigEndianAndUnpackToTheSameWords) {
    // Zero and all-ones words are included. Three words pack to 12 bytes, each word stored most
    // significant byte first.
    const std::vector<std::uint32_t> words{0x01020304u, 0u, 0xFFFFFFFFu};
    const Bytes packed = wire::PackWords(words);
    EXPECT_THAT(packed, ElementsAre(0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF));
    std::vector<std::uint32_t> unpacked{99};  // replaced, not appended to
    ASSERT_TRUE(wire::UnpackWords(packed.data(), packed.size(), unpacked));
    EXPECT_THAT(unpacked, ElementsAreArray(words));
}

TEST(WireWords, EmptyPayloadIsNoWords) {
    EXPECT_TRUE(wire::PackWords({}).empty());
    std::vector<std::uint32_t> unpacked{1, 2};
    // A one-byte local gives a valid non-null pointer for the zero-length call. The starting
    // contents {1, 2} must be cleared, showing the output is replaced.
    const unsigned char none = 0;
    ASSERT_TRUE(wire::UnpackWords(&none, 0, unpacked));
    EXPECT_TRUE(unpacked.empty());
}

TEST(WireWords, UnpackRejectsAPayloadThatIsNotWholeWords) {
    const Bytes bytes{1, 2, 3, 4, 5, 6};
    // None of these lengths is a multiple of four. Length 6 holds one whole word plus two spare
    // bytes, and the whole unpack fails instead of dropping the partial word.
    for (std::size_t length : {1u, 3u, 5u, 6u}) {
        std::vector<std::uint32_t> unpacked;
        EXPECT_FALSE(wire::UnpackWords(bytes.data(), length, unpacked)) << length << " bytes";
    }
}

TEST(WireOps, EveryOperationNameParsesBackToItsCode) {
    // Codes 1 through 11 must each round-trip through OpName and sim::OpFromName. A name
    // containing "Op" means the numbered fallback was used instead of a proper name.
    for (std::uint16_t code = 1; code <= 11; ++code) {
        char buffer[16];
        const std::string name = wire::OpName(code, buffer);
        wire::Op op{};
        ASSERT_TRUE(sim::OpFromName(name, op)) << name;
        EXPECT_EQ(code, static_cast<std::uint16_t>(op));
        EXPECT_EQ(std::string::npos, name.find("Op")) << "code " << code << " has no proper name";
    }
}

TEST(WireOps, UnknownCodeGetsANumberedNameAndUnknownNameIsRejected) {
    char buffer[16];
    // Codes 0 and 65535, outside 1 to 11, get "Op" followed by the decimal code. "Op65535" plus
    // its terminator fits the 16-byte buffer.
    EXPECT_STREQ("Op0", wire::OpName(0, buffer));
    EXPECT_STREQ("Op65535", wire::OpName(65535, buffer));
    wire::Op op{};
    // OpFromName does not turn the numbered fallback form back into a code. It also rejects the
    // empty string.
    EXPECT_FALSE(sim::OpFromName("Op12", op));
    EXPECT_FALSE(sim::OpFromName("getvoltages", op));
    EXPECT_FALSE(sim::OpFromName("", op));
}
