/*
 * Serialises the items carried in IPC payloads into fixed byte layouts and turns button and port
 * enumerations into printable names. DecodeMsg requires the payload to be exactly the item's
 * WireSize before calling its Decode, so each Decode reads its fixed number of bytes without
 * checks of its own. The name functions index a table for values in range and otherwise format
 * "Unknown<kind>(<value>)", returning a fixed-size EnumName by value.
 */
#include "Items.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "IpcMessage.h"
#include "Wire.h"

namespace {

// Pairs a short display name with the enumerator's spelling; the pretty flag of the ToStr
// functions picks between them.
struct Name {
    const char* pretty;
    const char* plain;
};

constexpr Name kFrontPanelButtons[] = {
    {"Power", "e_ButtonPower"}, {"Menu", "e_ButtonMenu"},     {"Up", "e_ButtonUp"},
    {"Down", "e_ButtonDown"},   {"Select", "e_ButtonSelect"}, {"Back", "e_ButtonBack"},
};

constexpr Name kCameraButtons[] = {
    {"Snapshot", "e_CameraButtonSnapshot"},
    {"Record", "e_CameraButtonRecord"},
    {"Pair", "e_CameraButtonPair"},
};

constexpr const char* kCameraPorts[] = {"Front", "Rear", "Left", "Right"};

// The longest fallback text, the one for the most negative int, must fit with its terminator so
// that snprintf never cuts a name short.
static_assert(sizeof "UnknownCameraButton(-2147483648)" <= EnumName::kCapacity, "the name of every int value must fit");
static_assert(sizeof "e_CameraButtonSnapshot" <= EnumName::kCapacity, "every table name must fit");

// A plain copy: a monitor names a button on every event it reports.
EnumName Named(const char* name) {
    EnumName named{};  // zero-filled: the copy stays terminated
    // The length is capped at the buffer size less one, so the zero byte left by the
    // initialisation always ends the text.
    std::memcpy(named.text, name, std::min(std::strlen(name), sizeof named.text - 1));  // fits: see the assertions
    return named;
}

// Text for a value outside a name table.
EnumName Fallback(const char* kind, long value) {
    EnumName named{};
    (void)std::snprintf(named.text, sizeof named.text, "Unknown%s(%ld)", kind, value);  // fits: see the assertions
    return named;
}

}  // namespace

int Item::DecodeMsg(IpcMessage& message) {
    // A payload of any other length yields -1 before Decode reads a byte.
    if (message.PayloadLength() != WireSize()) return -1;
    return Decode(message.Payload());
}

void UShortItem::Encode(unsigned char* out) const { wire::PutU16(out, value); }

int UShortItem::Decode(unsigned char* in) {
    value = wire::GetU16(in);
    return 0;
}

// Layout: fromHardware u8, state u8, button u16, ticks u16.
void FrontPanelInputItem::Encode(unsigned char* out) const {
    out[0] = fromHardware ? 1 : 0;
    out[1] = state ? 1 : 0;
    wire::PutU16(out + 2, static_cast<std::uint16_t>(button));
    ticks.Encode(out + 4);
}

int FrontPanelInputItem::Decode(unsigned char* in) {
    fromHardware = in[0] != 0;
    state = in[1] != 0;
    button = static_cast<e_Button>(wire::GetU16(in + 2));
    ticks.Decode(in + 4);
    // The fields are assigned even when a flag byte is neither 0 nor 1, and only the result marks
    // it: a first byte of 2 sets fromHardware true and returns -1.
    return (in[0] > 1 || in[1] > 1) ? -1 : 0;
}

EnumName FrontPanelInputItem::FrontPanelButtonToStr(e_Button button, bool pretty) {
    const auto index = static_cast<long>(button);
    // A value outside the range, such as -1, yields "UnknownButton(-1)" instead of indexing the
    // table.
    if (index < 0 || index >= static_cast<long>(e_ButtonCount)) return Fallback("Button", index);
    return Named(pretty ? kFrontPanelButtons[index].pretty : kFrontPanelButtons[index].plain);
}

// Layout: port u8, state u8, button u16, ticks u16.
void CameraButtonInputItem::Encode(unsigned char* out) const {
    out[0] = static_cast<unsigned char>(port);
    out[1] = state ? 1 : 0;
    wire::PutU16(out + 2, static_cast<std::uint16_t>(button));
    ticks.Encode(out + 4);
}

int CameraButtonInputItem::Decode(unsigned char* in) {
    port = static_cast<e_CameraPort>(in[0]);
    state = in[1] != 0;
    button = static_cast<e_CameraButton>(wire::GetU16(in + 2));
    ticks.Decode(in + 4);
    // Only the state byte is checked; any port byte is accepted as it stands.
    return in[1] > 1 ? -1 : 0;
}

EnumName CameraButtonInputItem::CameraButtonToStr(e_CameraButton button, bool pretty) {
    const auto index = static_cast<long>(button);
    if (index < 0 || index >= static_cast<long>(e_CameraButtonCount)) {
        return Fallback("CameraButton", index);
    }
    return Named(pretty ? kCameraButtons[index].pretty : kCameraButtons[index].plain);
}

// Layout: car u16 (tenths of a volt), coin u16 (hundredths of a volt).
void VoltageStatusItem::Encode(unsigned char* out) const {
    wire::PutU16(out, carVoltage);
    wire::PutU16(out + 2, coinVoltage);
}

int VoltageStatusItem::Decode(unsigned char* in) {
    carVoltage = wire::GetU16(in);
    coinVoltage = wire::GetU16(in + 2);
    return 0;
}

EnumName EnumToString::CameraPortToStr(e_CameraPort port) {
    const auto index = static_cast<long>(port);
    // The bound is the table's own length, so port 4 yields "UnknownPort(4)".
    constexpr long count = sizeof kCameraPorts / sizeof kCameraPorts[0];
    if (index < 0 || index >= count) return Fallback("Port", index);
    return Named(kCameraPorts[index]);
}
