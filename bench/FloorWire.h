// The wire format as the bare floor programs write it by hand: a 16-byte
// big-endian header (magic, version, type, group, item id, sequence,
// payload length) and a payload of 32-bit words. Nothing of the project is
// used here, so that a floor measures the system calls and nothing else;
// every protocol number the floors use is named in this one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace floorwire {

constexpr std::uint16_t kMagic = 0x5649;
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kMaxRecord = kHeaderSize + 4096;

constexpr std::uint8_t kTypeHello = 1;
constexpr std::uint8_t kTypeRequest = 2;
constexpr std::uint8_t kTypeReply = 3;
constexpr std::uint8_t kTypeEvent = 4;

// The operations the floors send: the reader's subscription, the holds',
// the accelerometer test's and the request figure's.
constexpr std::uint16_t kOpSubscribe = 1;  // args: group, item id
constexpr std::uint16_t kOpSetDisplayMode = 2;
constexpr std::uint16_t kOpSetCameraMode = 3;
constexpr std::uint16_t kOpEnterDarkMode = 4;
constexpr std::uint16_t kOpSetBrightness = 5;
constexpr std::uint16_t kOpDoDiagnostics = 10;

// The front panel's button events: their group and item id, and the size
// of an event record (the header and the 6-byte item: from hardware,
// state, button, ticks).
constexpr std::uint32_t kFrontPanelGroup = 4;
constexpr std::uint32_t kFrontPanelItem = 0x8000;
constexpr std::size_t kFrontPanelEventSize = kHeaderSize + 6;

// The topic PowerHal publishes the voltages under.
constexpr std::uint32_t kVoltageStatusGroup = 3;
constexpr std::uint32_t kVoltageStatusItem = 0x8002;

// A reply with status 0 and no outputs: the header plus one word.
constexpr std::size_t kOkReplySize = kHeaderSize + 4;

inline void PutU16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

inline void PutU32(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

inline std::uint32_t GetU32(const unsigned char* at) {
    return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
           (static_cast<std::uint32_t>(at[2]) << 8) | static_cast<std::uint32_t>(at[3]);
}

// Writes a header into `record`; returns the record's whole size.
inline std::size_t PutHeader(unsigned char* record, std::uint8_t type, std::uint16_t itemId, std::uint32_t sequence,
                             std::size_t payloadSize) {
    PutU16(record, kMagic);
    record[2] = kVersion;
    record[3] = type;
    PutU16(record + 4, 0);
    PutU16(record + 6, itemId);
    PutU32(record + 8, sequence);
    PutU32(record + 12, static_cast<std::uint32_t>(payloadSize));
    return kHeaderSize + payloadSize;
}

// A request of `op` with `count` word arguments; returns its size.
inline std::size_t PutRequest(unsigned char* record, std::uint16_t op, std::uint32_t sequence,
                              const std::uint32_t* args, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) PutU32(record + kHeaderSize + 4 * i, args[i]);
    return PutHeader(record, kTypeRequest, op, sequence, 4 * count);
}

// True when `record` is an accepted reply to request `sequence`.
inline bool IsOkReply(const unsigned char* record, long size, std::uint32_t sequence) {
    return size == static_cast<long>(kOkReplySize) && record[3] == kTypeReply && GetU32(record + 8) == sequence &&
           GetU32(record + kHeaderSize) == 0;
}

}  // namespace floorwire
