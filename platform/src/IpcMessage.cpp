#include "IpcMessage.h"

#include <algorithm>
#include <cstring>

unsigned char* IpcMessage::Payload() { return payloadBytes.data(); }

void IpcMessage::Assign(const wire::Header& newHeader, const unsigned char* payload) {
    header = newHeader;
    // At least one byte, so Payload() never returns null.
    payloadBytes.assign(std::max<std::size_t>(header.payloadLength, 1), 0);
    if (header.payloadLength != 0) std::memcpy(payloadBytes.data(), payload, header.payloadLength);
}
