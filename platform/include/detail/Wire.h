// Implementation, not interface: here because the interface's requests name
// wire::Op and IpcMessage carries a wire::Header; the tool itself does not
// include it.
//
// Wire format shared by endpoints and services.
//
// Every message is one SOCK_SEQPACKET record: a 16-byte header followed by
// the payload. All multi-byte fields, in the header and in payloads, are
// big-endian whatever the host's byte order, so a little-endian peer and a
// big-endian peer understand each other.
//
//   offset size field
//   0      2    magic 0x5649 ("VI")
//   2      1    version (1)
//   3      1    message type (MessageType)
//   4      2    group
//   6      2    item id (for requests: the operation code)
//   8      4    sequence number (a reply carries its request's number)
//   12     4    payload length
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wire {

constexpr std::uint16_t kMagic = 0x5649;
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kMaxPayload = 4096;
constexpr std::size_t kMaxMessage = kHeaderSize + kMaxPayload;
constexpr std::size_t kMaxEndpointName = 100;

enum class MessageType : std::uint8_t {
    Hello = 1,    // client -> service, first message: payload = endpoint name
    Request = 2,  // client -> service: item id = operation, payload = u32 args
    Reply = 3,    // service -> client: payload = i32 status, then u32 outputs
    Event = 4,    // service -> subscriber: group/item id, payload = item bytes
};

// Operation codes carried in the item id of a request.
enum class Op : std::uint16_t {
    Subscribe = 1,            // args: group, item id
    SetDisplayMode = 2,       // args: mode
    SetCameraMode = 3,        // args: port, mode
    EnterDarkMode = 4,        // args: on (0/1)
    SetBrightness = 5,        // args: item, level
    SetCameraBrightness = 6,  // args: port, level
    EnableDiagMode = 7,
    DisableDiagMode = 8,
    GetVoltages = 9,  // outputs: car, coin
    DoDiagnostics = 10,
    SetLogLevel = 11,  // args: level
};

// Name of an operation as the simulator's script and record use it; never
// null, "Op<N>" for an unknown code (written into the buffer given).
const char* OpName(std::uint16_t op, char (&fallback)[16]);

struct Header {
    MessageType type = MessageType::Hello;
    std::uint16_t group = 0;
    std::uint16_t itemId = 0;
    std::uint32_t sequence = 0;
    std::uint32_t payloadLength = 0;
};

// Result of checking one received record.
enum class ParseResult {
    Ok,
    Short,           // fewer bytes than a header
    BadMagic,        // magic or version wrong
    UnknownType,     // type not in MessageType
    Oversized,       // payload length above kMaxPayload
    LengthMismatch,  // payload length differs from the bytes received
};

const char* ParseResultName(ParseResult result);

// Checks a received record and fills `header`; the payload is the `size -
// kHeaderSize` bytes after the header when the result is Ok.
ParseResult Parse(const unsigned char* data, std::size_t size, Header& header);

// Builds a whole record: header plus payload.
std::vector<unsigned char> Build(MessageType type, std::uint16_t group, std::uint16_t itemId, std::uint32_t sequence,
                                 const unsigned char* payload, std::size_t payloadLength);

inline void PutU16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void PutU32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline std::uint16_t GetU16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t GetU32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// Request arguments and reply values travel as a sequence of u32.
std::vector<unsigned char> PackWords(const std::vector<std::uint32_t>& words);
// Unpacks a payload of whole words; false when its length is not a multiple of 4.
bool UnpackWords(const unsigned char* payload, std::size_t length, std::vector<std::uint32_t>& words);

}  // namespace wire
