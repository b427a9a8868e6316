// Fuzzes the data items' decoders and the names of their values.
//
// For every item type:
//   - Decode on exactly WireSize() bytes (the first bytes of the input, in a
//     buffer of that size, so a read past it is an AddressSanitizer report):
//     the result is 0 or -1, an accepted payload encodes back to the same
//     bytes, and whatever was decoded survives Encode then Decode;
//   - DecodeMsg through an IpcMessage whose payload is the whole input: a
//     payload of another size is refused (-1) and leaves the item unchanged,
//     one of the right size decodes exactly as Decode does.
// The decoded enumeration values, and arbitrary ones taken from the input,
// go through FrontPanelButtonToStr, CameraButtonToStr and
// EnumToString::CameraPortToStr, which must return text; the names of valid
// values parse back with the *FromStr parsers, and the input as text goes
// through those parsers too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Names.h"
#include "Items.h"
#include "IpcMessage.h"
#include "Wire.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Encoded(const Item& item) {
    Bytes bytes(item.WireSize());
    item.Encode(bytes.data());
    return bytes;
}

void CheckText(const char* text, const char* what, long value) {
    FUZZ_CHECK(text != nullptr, "%s(%ld) returned null", what, value);
    const std::size_t length = std::strlen(text);
    FUZZ_CHECK(length > 0 && length < 64, "%s(%ld) returned %zu characters", what, value, length);
}

void CheckFrontPanelName(FrontPanelInputItem::e_Button button) {
    const long value = static_cast<long>(button);
    for (bool pretty : {true, false}) {
        const EnumName named = FrontPanelInputItem::FrontPanelButtonToStr(button, pretty);
        const char* text = named.c_str();
        CheckText(text, "FrontPanelButtonToStr", value);
        if (value < 0 || value >= FrontPanelInputItem::e_ButtonCount) continue;
        const std::string name(text);  // the parser may reuse the buffer
        FrontPanelInputItem::e_Button parsed = FrontPanelInputItem::e_ButtonPower;
        FUZZ_CHECK(FrontPanelButtonFromStr(name.c_str(), parsed) && parsed == button,
                   "FrontPanelButtonFromStr(\"%s\") did not give back %ld", name.c_str(), value);
    }
}

void CheckCameraButtonName(CameraButtonInputItem::e_CameraButton button) {
    const long value = static_cast<long>(button);
    for (bool pretty : {true, false}) {
        const EnumName named = CameraButtonInputItem::CameraButtonToStr(button, pretty);
        const char* text = named.c_str();
        CheckText(text, "CameraButtonToStr", value);
        if (value < 0 || value >= CameraButtonInputItem::e_CameraButtonCount) continue;
        const std::string name(text);
        CameraButtonInputItem::e_CameraButton parsed = CameraButtonInputItem::e_CameraButtonSnapshot;
        FUZZ_CHECK(CameraButtonFromStr(name.c_str(), parsed) && parsed == button,
                   "CameraButtonFromStr(\"%s\") did not give back %ld", name.c_str(), value);
    }
}

void CheckCameraPortName(e_CameraPort port) {
    const long value = static_cast<long>(port);
    const EnumName named = EnumToString::CameraPortToStr(port);
    const char* text = named.c_str();
    CheckText(text, "CameraPortToStr", value);
    if (value < 0 || value > e_CameraPortRight) return;
    const std::string name(text);
    e_CameraPort parsed = e_CameraPortFront;
    FUZZ_CHECK(CameraPortFromStr(name.c_str(), parsed) && parsed == port,
               "CameraPortFromStr(\"%s\") did not give back %ld", name.c_str(), value);
}

void CheckNames(const FrontPanelInputItem& item) { CheckFrontPanelName(item.button); }
void CheckNames(const CameraButtonInputItem& item) {
    CheckCameraButtonName(item.button);
    CheckCameraPortName(item.port);
}
void CheckNames(const VoltageStatusItem&) {}
void CheckNames(const UShortItem&) {}

template <class T>
void CheckItem(const char* kind, const unsigned char* data, std::size_t size, const IpcMessage& message) {
    T item;
    const std::size_t wireSize = item.WireSize();
    if (size >= wireSize) {
        // Exactly WireSize() bytes on the heap.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[wireSize]);
        std::memcpy(exact.get(), data, wireSize);
        const int rc = item.Decode(exact.get());
        FUZZ_CHECK(rc == 0 || rc == -1, "%s::Decode returned %d", kind, rc);
        const Bytes encoded = Encoded(item);
        if (rc == 0) {
            FUZZ_CHECK(std::memcmp(encoded.data(), data, wireSize) == 0,
                       "%s: an accepted payload does not encode back to itself", kind);
        }
        T again;
        std::unique_ptr<unsigned char[]> copy(new unsigned char[wireSize]);
        std::memcpy(copy.get(), encoded.data(), wireSize);
        FUZZ_CHECK(again.Decode(copy.get()) == 0 && Encoded(again) == encoded,
                   "%s: an encoded item does not decode back to itself", kind);
        CheckNames(item);
    }

    // DecodeMsg on a payload of any length; the item already holds data.
    IpcMessage copy = message;
    const Bytes before = Encoded(item);
    const int rc = item.DecodeMsg(copy);
    if (copy.PayloadLength() != wireSize) {
        FUZZ_CHECK(rc == -1, "%s::DecodeMsg accepted %zu bytes (wants %zu)", kind, copy.PayloadLength(), wireSize);
        FUZZ_CHECK(Encoded(item) == before, "%s::DecodeMsg changed the item on a refused payload", kind);
    } else {
        T direct;
        std::unique_ptr<unsigned char[]> exact(new unsigned char[wireSize]);
        std::memcpy(exact.get(), data, wireSize);
        const int directRc = direct.Decode(exact.get());
        FUZZ_CHECK(rc == directRc && Encoded(item) == Encoded(direct), "%s::DecodeMsg differs from Decode", kind);
        CheckNames(item);
    }
}

void CheckParsers(const unsigned char* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // up to the first NUL as C text
    FrontPanelInputItem::e_Button button = FrontPanelInputItem::e_ButtonPower;
    if (FrontPanelButtonFromStr(text.c_str(), button)) {
        FUZZ_CHECK(button >= 0 && button <= 0xFFFF, "FrontPanelButtonFromStr gave %d", static_cast<int>(button));
        CheckFrontPanelName(button);
    }
    CameraButtonInputItem::e_CameraButton cameraButton = CameraButtonInputItem::e_CameraButtonSnapshot;
    if (CameraButtonFromStr(text.c_str(), cameraButton)) {
        FUZZ_CHECK(cameraButton >= 0 && cameraButton <= 0xFFFF, "CameraButtonFromStr gave %d",
                   static_cast<int>(cameraButton));
        CheckCameraButtonName(cameraButton);
    }
    e_CameraPort port = e_CameraPortFront;
    if (CameraPortFromStr(text.c_str(), port)) {
        FUZZ_CHECK(port >= 0 && port <= 255, "CameraPortFromStr gave %d", static_cast<int>(port));
        CheckCameraPortName(port);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 3 * wire::kMaxPayload) return -1;  // larger than any payload: nothing new to learn

    wire::Header header;
    header.type = wire::MessageType::Event;
    header.payloadLength = static_cast<std::uint32_t>(size);
    IpcMessage message;
    message.Assign(header, data);
    FUZZ_CHECK(message.Payload() != nullptr, "IpcMessage::Payload() is null");
    FUZZ_CHECK(message.PayloadLength() == size, "IpcMessage holds %zu bytes, given %zu", message.PayloadLength(),
               size);

    CheckItem<FrontPanelInputItem>("FrontPanelInputItem", data, size, message);
    CheckItem<CameraButtonInputItem>("CameraButtonInputItem", data, size, message);
    CheckItem<VoltageStatusItem>("VoltageStatusItem", data, size, message);
    CheckItem<UShortItem>("UShortItem", data, size, message);

    // Arbitrary values, negative ones included.
    if (size >= 4) {
        const auto value = static_cast<std::int32_t>(wire::GetU32(data));
        CheckFrontPanelName(static_cast<FrontPanelInputItem::e_Button>(value));
        CheckCameraButtonName(static_cast<CameraButtonInputItem::e_CameraButton>(value));
        CheckCameraPortName(static_cast<e_CameraPort>(value));
    }
    CheckParsers(data, size);
    return 0;
}
