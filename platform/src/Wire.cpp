/*
 * Encodes and decodes the service protocol's records: a fixed header holding the magic, version,
 * type, group, item id, sequence and payload length at offsets 0, 2, 3, 4, 6, 8 and 12, followed
 * by the payload. Build writes one record, and Parse checks one received record in order (size,
 * magic and version, type, length limit, exact length) before it fills a Header. PackWords and
 * UnpackWords turn word lists into 4-byte payload fields and back. OpName and ParseResultName give
 * text for logs and records.
 */
#include "Wire.h"

#include <cstdio>
#include <cstring>

namespace wire {

namespace {

struct OpEntry {
    Op op;
    const char* name;
};

constexpr OpEntry kOps[] = {
    {Op::Subscribe, "Subscribe"},           {Op::SetDisplayMode, "SetDisplayMode"},
    {Op::SetCameraMode, "SetCameraMode"},   {Op::EnterDarkMode, "EnterDarkMode"},
    {Op::SetBrightness, "SetBrightness"},   {Op::SetCameraBrightness, "SetCameraBrightness"},
    {Op::EnableDiagMode, "EnableDiagMode"}, {Op::DisableDiagMode, "DisableDiagMode"},
    {Op::GetVoltages, "GetVoltages"},       {Op::DoDiagnostics, "DoDiagnostics"},
    {Op::SetLogLevel, "SetLogLevel"},
};

}  // namespace

// Returns the table's name, or writes "Op<number>" into the caller's buffer and returns that
// buffer. The result may therefore point into `fallback` and must not outlive it. OpFromName tells
// the two cases apart by comparing against the buffer.
const char* OpName(std::uint16_t op, char (&fallback)[16]) {
    for (const OpEntry& entry : kOps) {
        if (static_cast<std::uint16_t>(entry.op) == op) return entry.name;
    }
    (void)std::snprintf(fallback, sizeof fallback, "Op%u", static_cast<unsigned>(op));  // at most "Op65535"
    return fallback;
}

const char* ParseResultName(ParseResult result) {
    switch (result) {
        case ParseResult::Ok: return "ok";
        case ParseResult::Short: return "short message";
        case ParseResult::BadMagic: return "bad magic or version";
        case ParseResult::UnknownType: return "unknown message type";
        case ParseResult::Oversized: return "oversized payload";
        case ParseResult::LengthMismatch: return "payload length mismatch";
    }
    // Reached only for a value outside the enumerators.
    return "unknown parse result";
}

// `header` is written only on Ok. The type check accepts every value from Hello to Event
// inclusive. The length must match the bytes after the header exactly, so `data` must hold one
// whole record: header plus 3 bytes with a length field of 3 is Ok, and header plus 4 bytes with
// the same field is LengthMismatch.
ParseResult Parse(const unsigned char* data, std::size_t size, Header& header) {
    if (size < kHeaderSize) return ParseResult::Short;
    if (GetU16(data) != kMagic || data[2] != kVersion) return ParseResult::BadMagic;
    const std::uint8_t type = data[3];
    if (type < static_cast<std::uint8_t>(MessageType::Hello) || type > static_cast<std::uint8_t>(MessageType::Event)) {
        return ParseResult::UnknownType;
    }
    const std::uint32_t length = GetU32(data + 12);
    if (length > kMaxPayload) return ParseResult::Oversized;
    if (length != size - kHeaderSize) return ParseResult::LengthMismatch;
    header.type = static_cast<MessageType>(type);
    header.group = GetU16(data + 4);
    header.itemId = GetU16(data + 6);
    header.sequence = GetU32(data + 8);
    header.payloadLength = length;
    return ParseResult::Ok;
}

std::vector<unsigned char> Build(MessageType type, std::uint16_t group, std::uint16_t itemId, std::uint32_t sequence,
                                 const unsigned char* payload, std::size_t payloadLength) {
    std::vector<unsigned char> record(kHeaderSize + payloadLength);
    PutU16(record.data(), kMagic);
    record[2] = kVersion;
    record[3] = static_cast<unsigned char>(type);
    PutU16(record.data() + 4, group);
    PutU16(record.data() + 6, itemId);
    PutU32(record.data() + 8, sequence);
    PutU32(record.data() + 12, static_cast<std::uint32_t>(payloadLength));
    // Skipping the copy for an empty payload lets callers pass a null payload with length 0.
    if (payloadLength != 0) std::memcpy(record.data() + kHeaderSize, payload, payloadLength);
    return record;
}

std::vector<unsigned char> PackWords(const std::vector<std::uint32_t>& words) {
    std::vector<unsigned char> bytes(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) PutU32(bytes.data() + 4 * i, words[i]);
    return bytes;
}

// Rejects a length that is not a multiple of 4 before clearing `words`, so on false the vector is
// unchanged. 12 bytes give 3 words; 10 bytes give false.
bool UnpackWords(const unsigned char* payload, std::size_t length, std::vector<std::uint32_t>& words) {
    if (length % 4 != 0) return false;
    words.clear();
    for (std::size_t i = 0; i < length; i += 4) words.push_back(GetU32(payload + i));
    return true;
}

}  // namespace wire
