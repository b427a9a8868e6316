/*
 * Turns script-language words into protocol values. Operation names are found by asking
 * wire::OpName for each code. Button and port names match either the pretty or the plain form of
 * the items' text, ignoring case, or a decimal number up to the width of the value's wire field.
 * Choices builds the help text listing those same names.
 */
#include "Names.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace sim {

// Tries codes 1 to 63. Comparing against `fallback` rejects the generated "Op<number>" text, so
// only names in OpName's table are accepted.
bool OpFromName(const std::string& name, wire::Op& op) {
    // Operation codes are small and dense; OpName knows each one's name.
    for (std::uint16_t code = 1; code < 64; ++code) {
        char fallback[16];
        if (name == wire::OpName(code, fallback) && name != fallback) {
            op = static_cast<wire::Op>(code);
            return true;
        }
    }
    return false;
}

}  // namespace sim

namespace {

// The largest number each name may be given as: the width of its wire field.
constexpr long kMaxButtonNumber = 0xFFFF;
constexpr long kMaxPortNumber = 0xFF;

// The whole string must be a base-10 number from 0 to `max`. errno is cleared first so that an
// out-of-range strtol shows up as an error. "12x", "", "-1" and 70000 with max 0xFFFF all fail.
bool ParseDecimal(const char* text, long max, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= max;
}

// The index of the name `text` among `count` values named by `name`, or a number.
template <typename NameOf>
bool ParseNamed(const char* text, int count, long max, NameOf name, long& value) {
    // Names win over numbers. A number may exceed `count` up to `max`, so with three named buttons
    // "7" is still accepted.
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(text, name(i, true).c_str()) == 0 || strcasecmp(text, name(i, false).c_str()) == 0) {
            value = i;
            return true;
        }
    }
    return ParseDecimal(text, max, value);
}

// "A, B or a number from 0 to MAX" from the display names of `count` values.
template <typename NameOf>
std::string Choices(int count, long max, NameOf name) {
    std::string choices;
    for (int i = 0; i < count; ++i) choices.append(name(i, true).c_str()).append(", ");
    // The trailing ", " is cut off. Names A and B with max 255 give "A, B or a number from 0 to
    // 255".
    return choices.substr(0, choices.size() - 2) + " or a number from 0 to " + std::to_string(max);
}

const auto kFrontPanelButtonName = [](int i, bool pretty) {
    return FrontPanelInputItem::FrontPanelButtonToStr(static_cast<FrontPanelInputItem::e_Button>(i), pretty);
};
const auto kCameraButtonName = [](int i, bool pretty) {
    return CameraButtonInputItem::CameraButtonToStr(static_cast<CameraButtonInputItem::e_CameraButton>(i), pretty);
};
// Ignores `pretty`, so both of ParseNamed's comparisons use the same text.
const auto kCameraPortName = [](int i, bool) { return EnumToString::CameraPortToStr(static_cast<e_CameraPort>(i)); };
// Covers the port values from 0 through e_CameraPortRight.
constexpr int kCameraPortCount = e_CameraPortRight + 1;

}  // namespace

// `button` is written only on success; on failure it keeps its old value.
bool FrontPanelButtonFromStr(const char* text, FrontPanelInputItem::e_Button& button) {
    long value = 0;
    if (!ParseNamed(text, FrontPanelInputItem::e_ButtonCount, kMaxButtonNumber, kFrontPanelButtonName, value)) {
        return false;
    }
    button = static_cast<FrontPanelInputItem::e_Button>(value);
    return true;
}

bool CameraButtonFromStr(const char* text, CameraButtonInputItem::e_CameraButton& button) {
    long value = 0;
    if (!ParseNamed(text, CameraButtonInputItem::e_CameraButtonCount, kMaxButtonNumber, kCameraButtonName, value)) {
        return false;
    }
    button = static_cast<CameraButtonInputItem::e_CameraButton>(value);
    return true;
}

// Ports are limited to 0xFF, the width of their wire field, while buttons may go up to 0xFFFF.
bool CameraPortFromStr(const char* text, e_CameraPort& port) {
    long value = 0;
    if (!ParseNamed(text, kCameraPortCount, kMaxPortNumber, kCameraPortName, value)) return false;
    port = static_cast<e_CameraPort>(value);
    return true;
}

std::string FrontPanelButtonChoices() {
    return Choices(FrontPanelInputItem::e_ButtonCount, kMaxButtonNumber, kFrontPanelButtonName);
}

std::string CameraButtonChoices() {
    return Choices(CameraButtonInputItem::e_CameraButtonCount, kMaxButtonNumber, kCameraButtonName);
}

std::string CameraPortChoices() { return Choices(kCameraPortCount, kMaxPortNumber, kCameraPortName); }
