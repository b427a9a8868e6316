// Implementation, not interface: here because VivuIpc keeps one as a
// member; the tool itself does not include it.
//
// What an endpoint read from its services while a request waited for its
// reply, kept for Receive in arrival order, within bounds.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

// One record as read from a service connection.
struct ReceivedRecord {
    std::size_t connection = 0;
    std::vector<unsigned char> record;
    long size = -1;  // the record's full size; -1 nothing was read
};

// The records packed in one byte FIFO (a 6-byte header, then the record's
// bytes): a queued small event costs its own size, not an allocation of
// its own. An oversized record keeps only its size.
class EventBacklog {
public:
    EventBacklog(std::size_t maxRecords, std::size_t maxBytes) : maxRecords(maxRecords), maxBytes(maxBytes) {}

    // Stores the record unless that would pass a bound; false then.
    bool Push(const ReceivedRecord& message);
    // Takes the oldest record into `out`; false when there is none.
    bool Pop(ReceivedRecord& out);
    bool Empty() const { return bytes.empty(); }

private:
    static constexpr std::size_t kEntryHeader = 6;
    std::size_t maxRecords;
    std::size_t maxBytes;
    std::deque<unsigned char> bytes;
    std::size_t records = 0;
};
