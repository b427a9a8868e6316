// The kernel's names of key and button codes (KEY_POWER, BTN_0, ...), as
// evtest and the kernel's headers spell them: the one table that both the
// board file (a button's key given by name) and the probe (a device's keys
// listed by name) use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace board {

// The code of a KEY_* or BTN_* name; nothing for a name the table lacks.
std::optional<unsigned> KeyCodeNamed(std::string_view name);
// The name of a code (the specific one where the kernel has two, BTN_0
// rather than BTN_MISC); nullptr for a code without one.
const char* KeyName(unsigned code);
// "KEY_POWER (116)", or "116" for a code without a name.
std::string DescribeKey(unsigned code);

}  // namespace board
