// Kept as given: the interface the tool is written against, as the device's
// platform provides it.
//
// Data items and enumerations of the device platform.
//
// Items travel as fixed-size big-endian payloads (see WireSize()/Encode()).
// Decode(unsigned char*) has no length: the endpoint only dispatches a
// message whose payload length equals the subscribed item's WireSize().
#pragma once

#include <cstddef>
#include <cstdint>

class IpcMessage;

// The display name of an enumeration value, held by value. A value outside
// the name tables (a service may send any number) is named by its number,
// e.g. "UnknownButton(77)", formatted into this fixed buffer: naming any
// number of distinct values keeps no memory, and each name stays valid for
// as long as its holder keeps it.
struct EnumName {
    // Room for the longest name, "UnknownCameraButton(-2147483648)", and its terminator.
    static constexpr std::size_t kCapacity = 40;
    char text[kCapacity];
    const char* c_str() const { return text; }
};

enum e_CameraPort : int {
    e_CameraPortFront = 0,
    e_CameraPortRear = 1,
    e_CameraPortLeft = 2,
    e_CameraPortRight = 3,
};

enum e_BrightnessLevel : int {
    e_BrightnessOff = 0,
    e_BrightnessLevel1 = 1,
    e_BrightnessLevel2 = 2,
    e_BrightnessLevel3 = 3,
    e_BrightnessLevel4 = 4,
    e_BrightnessLevel5 = 5,
    e_BrightnessLevel6 = 6,
    e_BrightnessLevel7 = 7,
    e_BrightnessLevel8 = 8,
    e_BrightnessLevel9 = 9,
    e_BrightnessLevel10 = 10,
};

class RemoteMessage {
public:
    enum e_RemoteMode : int {
        e_RemoteModeNormal = 0,
        e_RemoteModeLedTest = 11,
    };
};

class FrontPanelBrightnessItem {
public:
    enum e_BrightnessItem : int {
        e_BrightnessNone = 0,
        e_BrightnessFrontPanel = 1,
    };
};

class Item {
public:
    virtual ~Item() = default;
    // Number of payload bytes this item occupies on the wire.
    virtual std::size_t WireSize() const = 0;
    virtual void Encode(unsigned char* out) const = 0;
    // Fills the item from WireSize() bytes; 0 on success.
    virtual int Decode(unsigned char* in) = 0;
    // Fills the item from a message's payload; 0 on success, -1 when the
    // payload does not have this item's size (the item is left unchanged).
    int DecodeMsg(IpcMessage& message);
};

class UShortItem : public Item {
public:
    UShortItem() = default;
    explicit UShortItem(std::uint16_t v) : value(v) {}
    std::uint16_t Value() const { return value; }
    void Value(std::uint16_t v) { value = v; }
    operator std::uint16_t() const { return value; }

    std::size_t WireSize() const override { return 2; }
    void Encode(unsigned char* out) const override;
    int Decode(unsigned char* in) override;

private:
    std::uint16_t value = 0;
};

class FrontPanelInputItem : public Item {
public:
    enum e_Button : int {
        e_ButtonPower = 0,
        e_ButtonMenu = 1,
        e_ButtonUp = 2,
        e_ButtonDown = 3,
        e_ButtonSelect = 4,
        e_ButtonBack = 5,
        e_ButtonCount
    };

    // Display name (pretty = true) or enumerator-style name.
    static EnumName FrontPanelButtonToStr(e_Button button, bool pretty);

    std::size_t WireSize() const override { return 6; }
    void Encode(unsigned char* out) const override;
    int Decode(unsigned char* in) override;

    bool fromHardware = false;
    bool state = false;  // true: the button is up
    e_Button button = e_ButtonPower;
    UShortItem ticks;
};

class CameraButtonInputItem : public Item {
public:
    enum e_CameraButton : int {
        e_CameraButtonSnapshot = 0,
        e_CameraButtonRecord = 1,
        e_CameraButtonPair = 2,
        e_CameraButtonCount
    };

    static EnumName CameraButtonToStr(e_CameraButton button, bool pretty);

    std::size_t WireSize() const override { return 6; }
    void Encode(unsigned char* out) const override;
    int Decode(unsigned char* in) override;

    e_CameraPort port = e_CameraPortFront;
    bool state = false;  // true: the button is up
    e_CameraButton button = e_CameraButtonSnapshot;
    UShortItem ticks;
};

class VoltageStatusItem : public Item {
public:
    std::size_t WireSize() const override { return 4; }
    void Encode(unsigned char* out) const override;
    int Decode(unsigned char* in) override;

    std::uint16_t carVoltage = 0;   // tenths of a volt
    std::uint16_t coinVoltage = 0;  // hundredths of a volt
};

class EnumToString {
public:
    static EnumName CameraPortToStr(e_CameraPort port);
};
