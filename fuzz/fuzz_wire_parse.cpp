// Fuzzes the record checks of the wire format.
//
// The input is used three ways:
//   1. as one received record: wire::Parse must classify it as the layout in
//      Wire.h says, and a record it accepts must rebuild byte for byte with
//      wire::Build and parse again to the same header;
//   2. as the fields of a record to build (type u8, group u16, item u16,
//      sequence u32, then the payload): Build then Parse must give them back;
//   3. as a word payload: UnpackWords accepts exactly the multiples of 4 and
//      PackWords gives the same bytes back.
// The operation names are checked along the way.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Names.h"
#include "Wire.h"

namespace {

// The classification Wire.h documents, written independently of Parse.
wire::ParseResult Expected(const unsigned char* data, std::size_t size) {
    if (size < 16) return wire::ParseResult::Short;
    if (data[0] != 0x56 || data[1] != 0x49 || data[2] != 1) return wire::ParseResult::BadMagic;
    if (data[3] < 1 || data[3] > 4) return wire::ParseResult::UnknownType;
    const std::uint64_t length = (std::uint64_t{data[12]} << 24) | (std::uint64_t{data[13]} << 16) |
                                 (std::uint64_t{data[14]} << 8) | std::uint64_t{data[15]};
    if (length > 4096) return wire::ParseResult::Oversized;
    if (length != size - 16) return wire::ParseResult::LengthMismatch;
    return wire::ParseResult::Ok;
}

bool SameHeader(const wire::Header& a, const wire::Header& b) {
    return a.type == b.type && a.group == b.group && a.itemId == b.itemId && a.sequence == b.sequence &&
           a.payloadLength == b.payloadLength;
}

void CheckParse(const unsigned char* data, std::size_t size) {
    wire::Header header;
    const wire::ParseResult result = wire::Parse(data, size, header);
    const char* name = wire::ParseResultName(result);
    FUZZ_CHECK(name != nullptr && name[0] != '\0', "ParseResultName(%d) gave no text", static_cast<int>(result));
    const wire::ParseResult expected = Expected(data, size);
    FUZZ_CHECK(result == expected, "Parse of %zu bytes said '%s', expected '%s'", size, name,
               wire::ParseResultName(expected));
    if (result != wire::ParseResult::Ok) return;

    FUZZ_CHECK(header.payloadLength == size - wire::kHeaderSize, "payload length %u for a %zu-byte record",
               header.payloadLength, size);
    FUZZ_CHECK(static_cast<unsigned>(header.type) == data[3], "type %u, byte says %u",
               static_cast<unsigned>(header.type), data[3]);
    FUZZ_CHECK(header.group == ((data[4] << 8) | data[5]) && header.itemId == ((data[6] << 8) | data[7]),
               "group/item not read big-endian");

    const std::vector<unsigned char> rebuilt = wire::Build(header.type, header.group, header.itemId, header.sequence,
                                                           data + wire::kHeaderSize, header.payloadLength);
    FUZZ_CHECK(rebuilt.size() == size && std::memcmp(rebuilt.data(), data, size) == 0,
               "Build did not reproduce the parsed record (%zu bytes)", size);
    wire::Header again;
    FUZZ_CHECK(wire::Parse(rebuilt.data(), rebuilt.size(), again) == wire::ParseResult::Ok &&
                   SameHeader(header, again),
               "the rebuilt record parses differently");
}

void CheckBuild(const unsigned char* data, std::size_t size) {
    if (size < 9) return;
    const std::uint8_t type = data[0];
    const std::uint16_t group = wire::GetU16(data + 1);
    const std::uint16_t itemId = wire::GetU16(data + 3);
    const std::uint32_t sequence = wire::GetU32(data + 5);
    const unsigned char* payload = data + 9;
    const std::size_t length = size - 9;

    const std::vector<unsigned char> record =
        wire::Build(static_cast<wire::MessageType>(type), group, itemId, sequence, payload, length);
    FUZZ_CHECK(record.size() == wire::kHeaderSize + length, "Build made %zu bytes for a %zu-byte payload",
               record.size(), length);
    FUZZ_CHECK(length == 0 || std::memcmp(record.data() + wire::kHeaderSize, payload, length) == 0,
               "Build did not copy the payload");
    wire::Header header;
    const wire::ParseResult result = wire::Parse(record.data(), record.size(), header);
    wire::ParseResult expected = wire::ParseResult::Ok;
    if (type < 1 || type > 4) {
        expected = wire::ParseResult::UnknownType;
    } else if (length > wire::kMaxPayload) {
        expected = wire::ParseResult::Oversized;
    }
    FUZZ_CHECK(result == expected, "a built record (type %u, %zu payload bytes) parsed as '%s'", type, length,
               wire::ParseResultName(result));
    if (result != wire::ParseResult::Ok) return;
    FUZZ_CHECK(static_cast<std::uint8_t>(header.type) == type && header.group == group && header.itemId == itemId &&
                   header.sequence == sequence && header.payloadLength == length,
               "Parse did not give back the fields Build wrote");
}

void CheckWords(const unsigned char* data, std::size_t size) {
    std::vector<std::uint32_t> words;
    const bool ok = wire::UnpackWords(data, size, words);
    FUZZ_CHECK(ok == (size % 4 == 0), "UnpackWords said %d for %zu bytes", ok, size);
    if (!ok) return;
    FUZZ_CHECK(words.size() == size / 4, "%zu words from %zu bytes", words.size(), size);
    const std::vector<unsigned char> packed = wire::PackWords(words);
    FUZZ_CHECK(packed.size() == size && (size == 0 || std::memcmp(packed.data(), data, size) == 0),
               "PackWords(UnpackWords(x)) != x");
}

void CheckOpNames(const unsigned char* data, std::size_t size) {
    if (size >= 2) {
        const std::uint16_t code = wire::GetU16(data);
        char fallback[16];
        const char* name = wire::OpName(code, fallback);
        FUZZ_CHECK(name != nullptr && name[0] != '\0', "OpName(%u) gave no text", code);
        FUZZ_CHECK(name != fallback || std::strlen(name) < sizeof fallback, "OpName(%u) overran its buffer", code);
        wire::Op op = wire::Op::Subscribe;
        if (sim::OpFromName(name, op)) {
            FUZZ_CHECK(static_cast<std::uint16_t>(op) == code, "OpFromName(OpName(%u)) = %u", code,
                       static_cast<unsigned>(op));
        }
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    wire::Op op = wire::Op::Subscribe;
    if (sim::OpFromName(text, op)) {
        char fallback[16];
        FUZZ_CHECK(text == wire::OpName(static_cast<std::uint16_t>(op), fallback),
                   "OpName(OpFromName(\"%s\")) differs", text.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer hands over a heap copy of exactly `size` bytes, so a read
    // past the record is an AddressSanitizer report.
    CheckParse(data, size);
    CheckBuild(data, size);
    CheckWords(data, size);
    CheckOpNames(data, size);
    return 0;
}
