// Data items on the wire, their display names and the service name list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Items.h"
#include "Names.h"
#include "ServerNames.h"
#include "VivuIpc.h"

using testing::ElementsAre;
using testing::ElementsAreArray;

// Every allocation through operator new in this program is counted, so a
// test can tell that naming values takes no memory of its own.
namespace {
// Checks the big-endian wire layout of items, their decoding and its rejections, then display
// names, numbered fallback names for out-of-range values, the string parsers and the service name
// list. Global operator new and delete are replaced, and allocationCount rises on every operator
// new call in the program. The naming test compares that count before and after. Encoded and
// MessageWith turn an item into bytes and bytes into an event message, the two forms the decode
// tests start from. Other name tests keep several fallback names alive at once, or make one on
// another thread, to show one name's text is not disturbed by another.
std::atomic<long> allocationCount{0};
}  // namespace

// The replacements pair malloc with free; an optimising build, seeing the
// library's operator new inlined next to them, warns of a mismatch anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Only the total matters, so the increment needs no ordering against other memory.
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    // A zero-sized request still asks malloc for one byte, so new does not hand back null for size
    // 0; a failed malloc throws, as operator new must.
    if (void* block = std::malloc(size != 0 ? size : 1)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
// The sized form is replaced too, so a delete that passes the size also reaches free.
void operator delete(void* block, std::size_t /*size*/) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Encoded(const Item& item) {
    // The buffer is sized by WireSize alone, so Encode must write no more than that many bytes.
    Bytes bytes(item.WireSize());
    item.Encode(bytes.data());
    return bytes;
}

IpcMessage MessageWith(const Bytes& payload) {
    wire::Header header;
    header.type = wire::MessageType::Event;
    // The header's payload length comes from the vector, so an empty vector gives a zero-length
    // message.
    header.payloadLength = static_cast<std::uint32_t>(payload.size());
    IpcMessage message;
    message.Assign(header, payload.data());
    return message;
}

}  // namespace

TEST(ItemsFrontPanelInput, EncodesFlagsButtonAndTicksBigEndian) {
    FrontPanelInputItem item;
    item.fromHardware = true;
    item.state = false;
    item.button = FrontPanelInputItem::e_ButtonSelect;
    item.ticks.Value(0x1234);
    // fromHardware true gives 1 and state false gives 0; the button follows as two bytes (0x0004
    // for Select), then the ticks as two more, high byte first.
    EXPECT_THAT(Encoded(item), ElementsAre(1, 0, 0x00, 0x04, 0x12, 0x34));

    // Reading back: 0 and 1 are the two flags, 0x0005 is the Back button and 0xBEEF the ticks.
    Bytes bytes{0, 1, 0x00, 0x05, 0xBE, 0xEF};
    FrontPanelInputItem decoded;
    ASSERT_EQ(0, decoded.Decode(bytes.data()));
    EXPECT_FALSE(decoded.fromHardware);
    EXPECT_TRUE(decoded.state);
    EXPECT_EQ(FrontPanelInputItem::e_ButtonBack, decoded.button);
    EXPECT_EQ(0xBEEF, decoded.ticks.Value());
}

TEST(ItemsFrontPanelInput, DecodeRejectsAFlagByteOtherThanZeroOrOne) {
    // A first byte of 2, or a second of 0xFF, is not a valid flag, and Decode returns -1 for
    // either.
    for (const Bytes& bytes : {Bytes{2, 0, 0, 0, 0, 0}, Bytes{0, 0xFF, 0, 0, 0, 0}}) {
        Bytes copy = bytes;
        FrontPanelInputItem item;
        EXPECT_EQ(-1, item.Decode(copy.data()));
    }
}

TEST(ItemsCameraButtonInput, EncodesPortStateButtonAndTicksBigEndian) {
    CameraButtonInputItem item;
    item.port = e_CameraPortRight;
    item.state = true;
    item.button = CameraButtonInputItem::e_CameraButtonPair;
    item.ticks.Value(0xABCD);
    // Port Right gives the first byte 3 and state true the second byte 1, then come the Pair
    // button as 0x0002 and the ticks.
    EXPECT_THAT(Encoded(item), ElementsAre(3, 1, 0x00, 0x02, 0xAB, 0xCD));

    Bytes bytes{1, 0, 0x00, 0x01, 0x00, 0x07};
    CameraButtonInputItem decoded;
    ASSERT_EQ(0, decoded.Decode(bytes.data()));
    // A first byte of 1 decodes to the rear port, and 0x0001 decodes to the Record button.
    EXPECT_EQ(e_CameraPortRear, decoded.port);
    EXPECT_FALSE(decoded.state);
    EXPECT_EQ(CameraButtonInputItem::e_CameraButtonRecord, decoded.button);
    EXPECT_EQ(7, decoded.ticks.Value());
}

TEST(ItemsVoltageStatus, EncodesCarThenCoinBigEndianAndDecodesThemBack) {
    VoltageStatusItem item;
    item.carVoltage = 126;   // 12.6 V
    item.coinVoltage = 305;  // 3.05 V
    const Bytes bytes = Encoded(item);
    // 126 is 0x007E and 305 is 0x0131, each written high byte first.
    EXPECT_THAT(bytes, ElementsAre(0x00, 0x7E, 0x01, 0x31));

    Bytes copy{0xFF, 0xFE, 0x00, 0x01};
    VoltageStatusItem decoded;
    ASSERT_EQ(0, decoded.Decode(copy.data()));
    // Both fields take the full 16-bit unsigned range, 0xFFFE here.
    EXPECT_EQ(0xFFFE, decoded.carVoltage);
    EXPECT_EQ(1, decoded.coinVoltage);
}

TEST(ItemsDecodeMsg, FillsTheItemFromAPayloadOfItsSize) {
    IpcMessage message = MessageWith({0x00, 0x78, 0x01, 0x2C});
    VoltageStatusItem item;
    ASSERT_EQ(0, item.DecodeMsg(message));
    EXPECT_EQ(120, item.carVoltage);
    EXPECT_EQ(300, item.coinVoltage);
}

TEST(ItemsDecodeMsg, RejectsAWronglySizedPayloadAndLeavesTheItemUnchanged) {
    // An empty payload, one a byte short of the item's four bytes and one a byte long: each is
    // rejected.
    for (const Bytes& payload : {Bytes{}, Bytes{0, 1, 2}, Bytes{0, 1, 2, 3, 4}}) {
        IpcMessage message = MessageWith(payload);
        VoltageStatusItem item;
        item.carVoltage = 11;
        item.coinVoltage = 22;
        EXPECT_EQ(-1, item.DecodeMsg(message)) << payload.size() << " bytes";
        // The values set before stay, so the size is checked before any field is written.
        EXPECT_EQ(11, item.carVoltage);
        EXPECT_EQ(22, item.coinVoltage);
    }
}

TEST(ItemsIpcMessage, PayloadIsNeverNullEvenWhenEmpty) {
    IpcMessage message = MessageWith({});
    EXPECT_NE(nullptr, message.Payload());
    EXPECT_EQ(0u, message.PayloadLength());
}

// ---- display names -------------------------------------------------------

TEST(ItemsNames, KnownValuesHaveTheirDisplayAndEnumeratorNames) {
    // The boolean picks the display name (true) or the enumerator's own name (false).
    EXPECT_STREQ("Power", FrontPanelInputItem::FrontPanelButtonToStr(FrontPanelInputItem::e_ButtonPower, true).c_str());
    EXPECT_STREQ("e_ButtonBack", FrontPanelInputItem::FrontPanelButtonToStr(FrontPanelInputItem::e_ButtonBack, false).c_str());
    EXPECT_STREQ("Record",
                 CameraButtonInputItem::CameraButtonToStr(CameraButtonInputItem::e_CameraButtonRecord, true).c_str());
    EXPECT_STREQ("e_CameraButtonPair",
                 CameraButtonInputItem::CameraButtonToStr(CameraButtonInputItem::e_CameraButtonPair, false).c_str());
    EXPECT_STREQ("Front", EnumToString::CameraPortToStr(e_CameraPortFront).c_str());
    EXPECT_STREQ("Right", EnumToString::CameraPortToStr(e_CameraPortRight).c_str());
}

struct OutOfRangeName {
    const char* what;
    std::function<EnumName()> name;
    const char* expected;
    // gtest prints the case by its label, not by the bytes of the std::function.
    friend void PrintTo(const OutOfRangeName& c, std::ostream* out) { *out << c.what; }
};

class ItemsNamesOutOfRange : public testing::TestWithParam<OutOfRangeName> {};

TEST_P(ItemsNamesOutOfRange, GiveAReadableFallbackThatNamesTheValue) {
    EXPECT_STREQ(GetParam().expected, GetParam().name().c_str());
}

// Values one past the last of each enum, negatives, the largest a wire field carries and the int
// extremes; port 4 is the first after Right, which is 3 on the wire.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemsNamesOutOfRange,
    testing::Values(
        OutOfRangeName{"ButtonCount",
                       [] {
                           // e_ButtonCount, one past the last button, is 6 and so falls back to
                           // the numbered name.
                           return FrontPanelInputItem::FrontPanelButtonToStr(FrontPanelInputItem::e_ButtonCount, true);
                       },
                       "UnknownButton(6)"},
        OutOfRangeName{"ButtonNegativePlain",
                       [] {
                           return FrontPanelInputItem::FrontPanelButtonToStr(
                               static_cast<FrontPanelInputItem::e_Button>(-1), false);
                       },
                       "UnknownButton(-1)"},
        OutOfRangeName{"ButtonLargestOnTheWire",
                       [] {
                           return FrontPanelInputItem::FrontPanelButtonToStr(
                               static_cast<FrontPanelInputItem::e_Button>(0xFFFF), true);
                       },
                       "UnknownButton(65535)"},
        OutOfRangeName{"CameraButtonCount",
                       [] {
                           return CameraButtonInputItem::CameraButtonToStr(
                               CameraButtonInputItem::e_CameraButtonCount, true);
                       },
                       "UnknownCameraButton(3)"},
        OutOfRangeName{"CameraButtonNegative",
                       [] {
                           return CameraButtonInputItem::CameraButtonToStr(
                               static_cast<CameraButtonInputItem::e_CameraButton>(-7), false);
                       },
                       "UnknownCameraButton(-7)"},
        OutOfRangeName{"CameraButtonLongestName",
                       [] {
                           // INT_MIN prints as eleven characters, the most any int needs, so this
                           // is the longest fallback name a camera button can get.
                           return CameraButtonInputItem::CameraButtonToStr(
                               static_cast<CameraButtonInputItem::e_CameraButton>(INT_MIN), true);
                       },
                       "UnknownCameraButton(-2147483648)"},
        OutOfRangeName{"ButtonLargestInt",
                       [] {
                           return FrontPanelInputItem::FrontPanelButtonToStr(
                               static_cast<FrontPanelInputItem::e_Button>(INT_MAX), false);
                       },
                       "UnknownButton(2147483647)"},
        OutOfRangeName{"PortAfterRight",
                       [] { return EnumToString::CameraPortToStr(static_cast<e_CameraPort>(4)); }, "UnknownPort(4)"},
        OutOfRangeName{"PortLargestOnTheWire",
                       [] { return EnumToString::CameraPortToStr(static_cast<e_CameraPort>(255)); },
                       "UnknownPort(255)"}),
    [](const testing::TestParamInfo<OutOfRangeName>& info) { return info.param.what; });

// A service may send any 16-bit button and any 8-bit port: naming them must
// keep nothing, or a service sending every value would grow the monitor by
// megabytes.
TEST(ItemsNames, NamingEveryValueTheWireCanCarryAllocatesNothing) {
    long lengths = 0;  // uses each name, so none can be left out
    const long before = allocationCount.load();
    // All 65536 values a 16-bit field can hold go to each of the three namers, with display and
    // enumerator forms alternating by parity; values past 255 reach the port namer too.
    for (int value = 0; value <= 0xFFFF; ++value) {
        lengths += static_cast<long>(std::strlen(FrontPanelInputItem::FrontPanelButtonToStr(
            static_cast<FrontPanelInputItem::e_Button>(value), value % 2 == 0).c_str()));
        lengths += static_cast<long>(std::strlen(CameraButtonInputItem::CameraButtonToStr(
            static_cast<CameraButtonInputItem::e_CameraButton>(value), value % 2 == 0).c_str()));
        lengths += static_cast<long>(std::strlen(EnumToString::CameraPortToStr(static_cast<e_CameraPort>(value)).c_str()));
    }
    // Not one operator new call across all these names, known or fallback.
    EXPECT_EQ(0, allocationCount.load() - before);
    EXPECT_GT(lengths, 0);
}

TEST(ItemsNames, FallbackNamesStayValidWhenAnotherUnknownValueIsNamed) {
    // A camera event with an unknown port and an unknown button is printed
    // with both names in one statement.
    const EnumName port = EnumToString::CameraPortToStr(static_cast<e_CameraPort>(9));
    const EnumName button =
        CameraButtonInputItem::CameraButtonToStr(static_cast<CameraButtonInputItem::e_CameraButton>(8), true);
    const EnumName panel =
        FrontPanelInputItem::FrontPanelButtonToStr(static_cast<FrontPanelInputItem::e_Button>(77), true);
    const EnumName otherPort = EnumToString::CameraPortToStr(static_cast<e_CameraPort>(10));
    // Four fallback names from three namers are alive together and each keeps its own text, so a
    // later call must not overwrite the text of an earlier name.
    EXPECT_STREQ("UnknownPort(9)", port.c_str());
    EXPECT_STREQ("UnknownCameraButton(8)", button.c_str());
    EXPECT_STREQ("UnknownButton(77)", panel.c_str());
    EXPECT_STREQ("UnknownPort(10)", otherPort.c_str());
}

TEST(ItemsNames, FallbackNameFromAnotherThreadStaysValid) {
    EnumName fromThread{};
    // The name is made and assigned on a thread that has ended before it is read, so its text
    // cannot depend on that thread's storage.
    std::thread([&] { fromThread = EnumToString::CameraPortToStr(static_cast<e_CameraPort>(42)); }).join();
    EXPECT_STREQ("UnknownPort(42)", fromThread.c_str());
}

// ---- parsers the simulator's language uses ----------------------------------

struct ParsedName {
    const char* text;
    bool ok;
    int value;
    friend void PrintTo(const ParsedName& c, std::ostream* out) { *out << "'" << c.text << "'"; }
};

class ItemsFrontPanelButtonFromStr : public testing::TestWithParam<ParsedName> {};

TEST_P(ItemsFrontPanelButtonFromStr, AcceptsNamesInAnyCaseOrANumber) {
    // The starting value, e_ButtonMenu, is 1, which is what every rejected case expects to find
    // afterwards.
    FrontPanelInputItem::e_Button button = FrontPanelInputItem::e_ButtonMenu;
    EXPECT_EQ(GetParam().ok, FrontPanelButtonFromStr(GetParam().text, button));
    EXPECT_EQ(GetParam().value, static_cast<int>(button));  // unchanged when rejected
}

// Names match in any case and in their enumerator form; numbers go from 0 to 65535. A sign, an
// empty string, a prefix of a name and trailing characters are all rejected.
INSTANTIATE_TEST_SUITE_P(Cases, ItemsFrontPanelButtonFromStr,
                         testing::Values(ParsedName{"Power", true, 0}, ParsedName{"sELECT", true, 4},
                                         ParsedName{"e_ButtonDown", true, 3}, ParsedName{"5", true, 5},
                                         ParsedName{"65535", true, 65535}, ParsedName{"65536", false, 1},
                                         ParsedName{"-1", false, 1}, ParsedName{"", false, 1},
                                         ParsedName{"Pow", false, 1}, ParsedName{"3x", false, 1}));

TEST(ItemsCameraFromStr, PortAndButtonAcceptNamesOrNumbersWithinTheirWireField) {
    e_CameraPort port = e_CameraPortFront;
    EXPECT_TRUE(CameraPortFromStr("rear", port));
    EXPECT_EQ(e_CameraPortRear, port);
    EXPECT_TRUE(CameraPortFromStr("255", port));
    // Any number that fits the port's byte is accepted, even one past the named ports.
    EXPECT_EQ(255, static_cast<int>(port));
    EXPECT_FALSE(CameraPortFromStr("256", port));  // the port is one byte on the wire
    EXPECT_FALSE(CameraPortFromStr("Top", port));

    CameraButtonInputItem::e_CameraButton button = CameraButtonInputItem::e_CameraButtonSnapshot;
    EXPECT_TRUE(CameraButtonFromStr("PAIR", button));
    EXPECT_EQ(CameraButtonInputItem::e_CameraButtonPair, button);
    EXPECT_FALSE(CameraButtonFromStr("Zoom", button));
    // A rejected name leaves the button as it was.
    EXPECT_EQ(CameraButtonInputItem::e_CameraButtonPair, button);
}

// ---- service names -----------------------------------------------------------

TEST(ItemsServerNameList, NamesThePlatformProcesses) {
    VivuServerNameList& list = VivuServerNameList::Instance();
    EXPECT_EQ("UserInputHal", list.Name(e_ProcessUserInputHal));
    EXPECT_EQ("PowerHal", list.Name(e_ProcessPowerHal));
    EXPECT_EQ("AccelHal", list.Name(e_ProcessAccelHal));
    EXPECT_EQ("LogService", list.Name(e_ProcessLogService));
    EXPECT_EQ("SystemManager", list.Name(e_ProcessSystemManager));
}

TEST(ItemsServerNameList, UnknownProcessGetsANumberedNameWhoseReferenceStaysValid) {
    VivuServerNameList& list = VivuServerNameList::Instance();
    // An unknown process gets "process" followed by its number.
    const std::string& unknown = list.Name(static_cast<e_Process>(42));
    const std::string& known = list.Name(e_ProcessPowerHal);
    EXPECT_EQ("process42", unknown);
    // Many more names later (also from other threads) move nothing.
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&list, t] {
            // Four threads name 800 further processes, 1000 to 1799, so the list must keep every
            // entry where it was while it grows.
            for (int n = 0; n < 200; ++n) list.Name(static_cast<e_Process>(1000 + t * 200 + n));
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The same addresses afterwards show that neither the unknown entry nor a known one moved.
    EXPECT_EQ(&unknown, &list.Name(static_cast<e_Process>(42)));
    EXPECT_EQ(&known, &list.Name(e_ProcessPowerHal));
    EXPECT_EQ("process42", unknown);
    EXPECT_EQ("process1799", list.Name(static_cast<e_Process>(1799)));
}
