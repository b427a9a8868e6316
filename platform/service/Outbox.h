// Records waiting for a client that is not reading fast enough: kept back to
// back in one buffer (a two-byte length before each), so that a queue of
// many small events costs little more than their bytes. Bounded: a client
// whose queue would pass the bound has stopped reading.
#pragma once

#include <cstddef>
#include <vector>

namespace ipc {

class Outbox {
public:
    // Room for about 170,000 queued button events: more than a reader that
    // keeps reading ever falls behind.
    static constexpr std::size_t kMaxBytes = 4u << 20;

    bool Empty() const { return head == bytes.size(); }
    // False (nothing queued) when the record would pass the bound.
    bool Push(const unsigned char* record, std::size_t size);
    // Sends what it can without blocking; false when the client is gone.
    bool Flush(int fd);

private:
    void Compact();

    std::vector<unsigned char> bytes;
    std::size_t head = 0;
};

}  // namespace ipc
