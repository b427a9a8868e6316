#include "Names.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace sim {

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

bool ParseDecimal(const char* text, long max, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= max;
}

// The index of the name `text` among `count` values named by `name`, or a number.
template <typename NameOf>
bool ParseNamed(const char* text, int count, long max, NameOf name, long& value) {
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(text, name(i, true).c_str()) == 0 || strcasecmp(text, name(i, false).c_str()) == 0) {
            value = i;
            return true;
        }
    }
    return ParseDecimal(text, max, value);
}

}  // namespace

bool FrontPanelButtonFromStr(const char* text, FrontPanelInputItem::e_Button& button) {
    using Item = FrontPanelInputItem;
    long value = 0;
    const auto name = [](int i, bool pretty) {
        return Item::FrontPanelButtonToStr(static_cast<Item::e_Button>(i), pretty);
    };
    if (!ParseNamed(text, Item::e_ButtonCount, 0xFFFF, name, value)) return false;
    button = static_cast<Item::e_Button>(value);
    return true;
}

bool CameraButtonFromStr(const char* text, CameraButtonInputItem::e_CameraButton& button) {
    using Item = CameraButtonInputItem;
    long value = 0;
    const auto name = [](int i, bool pretty) {
        return Item::CameraButtonToStr(static_cast<Item::e_CameraButton>(i), pretty);
    };
    if (!ParseNamed(text, Item::e_CameraButtonCount, 0xFFFF, name, value)) return false;
    button = static_cast<Item::e_CameraButton>(value);
    return true;
}

bool CameraPortFromStr(const char* text, e_CameraPort& port) {
    long value = 0;
    const auto name = [](int i, bool) { return EnumToString::CameraPortToStr(static_cast<e_CameraPort>(i)); };
    if (!ParseNamed(text, e_CameraPortRight + 1, 255, name, value)) return false;
    port = static_cast<e_CameraPort>(value);
    return true;
}
