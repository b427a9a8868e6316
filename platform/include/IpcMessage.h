// Kept as given: the interface the tool is written against, as the device's
// platform provides it.
//
// One message as an endpoint delivers it: the wire header and its payload.
#pragma once

#include <cstddef>
#include <vector>

#include "Wire.h"

class IpcMessage {
public:
    virtual ~IpcMessage() = default;
    // The payload bytes; never null, PayloadLength() of them are valid.
    virtual unsigned char* Payload();
    std::size_t PayloadLength() const { return header.payloadLength; }
    const wire::Header& Header() const { return header; }

    void Assign(const wire::Header& newHeader, const unsigned char* payload);

private:
    wire::Header header;
    std::vector<unsigned char> payloadBytes;
};
