/*
 * Queues received records first in, first out, in one flat byte vector. Each entry is a fixed
 * header followed by the record's kept bytes: the size as four big-endian bytes, then the
 * connection as two. Push appends an entry at the back, and Pop decodes the entry at the front and
 * erases it. A record whose size exceeds wire::kMaxMessage keeps its size but no bytes, so it
 * costs only a header of room.
 */
#include "EventBacklog.h"

#include <cstdint>

#include "Wire.h"

namespace {

// The bytes of the record kept: none of an oversized one.
std::size_t KeptBytes(long size, std::size_t have) { return size > static_cast<long>(wire::kMaxMessage) ? 0 : have; }

}  // namespace

bool EventBacklog::Push(const ReceivedRecord& message) {
    const std::size_t kept = KeptBytes(message.size, message.record.size());
    // Both limits are checked before anything is appended, so a refused record leaves the backlog
    // unchanged. The byte limit counts the header as well as the kept bytes.
    if (records + 1 > maxRecords || bytes.size() + kEntryHeader + kept > maxBytes) return false;
    // Sizes fit 32 bits (a record is at most a socket buffer); connections
    // are a handful.
    const auto size32 = static_cast<std::uint32_t>(message.size);
    const auto connection16 = static_cast<std::uint16_t>(message.connection);
    const unsigned char header[kEntryHeader] = {
        static_cast<unsigned char>(size32 >> 24),      static_cast<unsigned char>(size32 >> 16),
        static_cast<unsigned char>(size32 >> 8),       static_cast<unsigned char>(size32),
        static_cast<unsigned char>(connection16 >> 8), static_cast<unsigned char>(connection16)};
    bytes.insert(bytes.end(), header, header + kEntryHeader);
    bytes.insert(bytes.end(), message.record.begin(), message.record.begin() + static_cast<std::ptrdiff_t>(kept));
    ++records;
    return true;
}

bool EventBacklog::Pop(ReceivedRecord& out) {
    if (bytes.size() < kEntryHeader) return false;
    auto at = bytes.begin();
    std::uint32_t size32 = 0;
    for (std::size_t i = 0; i < 4; ++i) size32 = (size32 << 8) | *at++;
    std::size_t connection = *at++;
    connection = (connection << 8) | *at++;
    out.size = static_cast<long>(size32);
    out.connection = connection;
    // The stored size alone decides how many bytes follow, matching what Push kept: a size of 10
    // takes the next 10 bytes, and an oversized one takes none.
    const std::size_t kept = KeptBytes(out.size, static_cast<std::size_t>(out.size));
    out.record.assign(at, at + static_cast<std::ptrdiff_t>(kept));
    bytes.erase(bytes.begin(), at + static_cast<std::ptrdiff_t>(kept));
    --records;
    return true;
}
