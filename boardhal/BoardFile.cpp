/*
 * Reads a board description written in TOML into a Board and reports every problem it finds, each
 * with its line and column, instead of stopping at the first. LoadBoardFile reads the file with a
 * size cap and hands the text to ParseBoard. A TOML syntax error yields a single message.
 * Otherwise BoardReader walks the top-level sections and sends each to its own reader, which
 * checks for unknown keys, required keys, types and ranges, and writes the values that pass into
 * the shared Board. Faults are then sorted by position and formatted as file:line:column: text,
 * and parsing succeeds only when none were recorded.
 */
#include "BoardFile.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "ErrnoText.h"
#include "KeyNames.h"

namespace board {

namespace {

// A board file is a few dozen lines; anything this large is not one.
constexpr std::size_t kMaxBoardFileSize = 1u << 20;

// One recorded problem, placed at the start of the key or value it concerns; kept unformatted
// until ParseBoard sorts all of them.
struct Fault {
    std::uint32_t line;
    std::uint32_t column;
    std::string text;
};

// Gives a node's type with its article, so Misfit can write "expected a string, found an integer";
// the default case covers the date, time and date-time types.
const char* TypeName(toml::node_type type) {
    switch (type) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a floating-point number";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::none: break;
        default: return "a date or time";
    }
    return "nothing";
}

// A name that becomes one component of a sysfs path: nothing that could
// lead out of its class directory or break a log line.
bool IsComponentName(const std::string& name) {
    // As a path component, "." stays in the class directory and ".." climbs out of it, so both are
    // refused along with the empty name; after that, any slash or byte below 0x20 fails the name.
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

// Only bytes below 0x20 are refused; every byte from 0x20 up passes, including the bytes of
// multi-byte UTF-8 text.
bool IsPrintable(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// A path to a device node under /dev/input, or to a link to one: nothing
// that leads out of it.
bool IsInputPath(const std::string& path) {
    // A path that is just the prefix is refused, since it names the directory and not a device.
    const std::string prefix = "/dev/input/";
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size() || !IsPrintable(path)) {
        return false;
    }
    // Keeping the prefix's last slash and adding one at the end puts slashes around every
    // component. "/dev/input/event3" becomes "/event3/" and is accepted. "/dev/input/../mem" gives
    // "/../mem/", which contains "/../". A trailing slash or a doubled slash shows up as "//"; all
    // of these are refused.
    const std::string tail = path.substr(prefix.size() - 1) + "/";
    return tail.find("//") == std::string::npos && tail.find("/./") == std::string::npos &&
           tail.find("/../") == std::string::npos;
}

// Turns a fixed array of C strings into string_views so it can be passed to the vector overload of
// CheckKeys.
template <std::size_t N>
std::vector<std::string_view> Listed(const std::array<const char*, N>& names) {
    return std::vector<std::string_view>(names.begin(), names.end());
}

// The keys of an input device's table besides 'name' and 'path': its
// front-panel buttons and its camera ports.
std::vector<std::string_view> ButtonTableKeys() {
    // The allowed keys come in two groups: front-panel button names first, then port names.
    // ReadInputDevice adds 'name' and 'path' to them.
    std::vector<std::string_view> keys = Listed(kFrontPanelButtonNames);
    const std::vector<std::string_view> ports = Listed(kPortNames);
    keys.insert(keys.end(), ports.begin(), ports.end());
    return keys;
}

// Fills the Board it is given and gathers faults. Each helper records a fault and returns false
// rather than throwing, so reading goes on and every problem in the file is reported in one pass.
class BoardReader {
public:
    explicit BoardReader(Board& board) : board(board) {}

    void Read(const toml::table& root);
    // Returned as a mutable reference so ParseBoard can sort the faults in place.
    std::vector<Fault>& Faults() { return faults; }

private:
    using Keys = std::initializer_list<std::string_view>;

    void Fail(const toml::source_region& where, const std::string& what);
    void Misfit(const toml::node& node, const std::string& what, const char* expected);
    // Two overloads: the initializer-list form copies its keys into a vector and calls the vector
    // form with no extra keys.
    void CheckKeys(const toml::table& table, const std::string& section, Keys known);
    void CheckKeys(const toml::table& table, const std::string& section, const std::vector<std::string_view>& known,
                   Keys more = {});
    // When the key is missing, records a fault at the table's own position and returns null, so
    // each caller tests the result before reading it.
    const toml::node* Required(const toml::table& table, const std::string& section, const char* key);

    // Each value reader prefixes its messages with what, the dotted key path such as
    // "voltages.car.kind".
    bool String(const toml::node& node, const std::string& what, std::string& out);
    bool Name(const toml::node& node, const std::string& what, std::string& out);
    bool Names(const toml::node& node, const std::string& what, std::vector<std::string>& out);
    bool Integer(const toml::node& node, const std::string& what, long long min, long long max, long long& out);
    bool Positive(const toml::node& node, const std::string& what, double& out);
    bool Number(const toml::node& node, const std::string& what, double& out);

    void ReadFrontPanel(const toml::table& table);
    void ReadCameraPorts(const toml::table& table);
    void ReadBacklight(const toml::table& table);
    void ReadDarkMode(const toml::table& table);
    void ReadVoltages(const toml::table& table);
    void ReadVoltageChannel(const toml::table& table, const std::string& section, VoltageChannel& channel);
    void ReadChannelNumber(const toml::table& table, const std::string& section, bool kindKnown,
                           VoltageChannel& channel);
    void ReadAccelerometer(const toml::table& table);
    void ReadUpAxis(const toml::node& node, Accelerometer& accelerometer);
    void ReadSelfTest(const toml::table& table, SelfTest& selfTest);
    void ReadButtons(const toml::table& table);
    void ReadInputDevice(const toml::table& table, const std::string& section, InputDevice& input);
    void ReadInputIdentity(const toml::table& table, const std::string& section, InputDevice& input);
    void ReadCameraKeys(const toml::node& node, const std::string& section, unsigned port, InputDevice& input);
    void ReadButtonKey(const toml::node& node, const std::string& section, const Button& button, InputDevice& input);
    bool KeyCode(const toml::node& node, const std::string& what, unsigned& code);
    void CheckDevicesDiffer(const toml::table& table);

    Board& board;
    // Set by ReadDarkMode whenever dark_mode has 'leds'. Read checks it only after all sections,
    // because [front_panel] may come after [dark_mode] in the file.
    bool darkLedsGiven = false;
    std::vector<Fault> faults;
};

void BoardReader::Fail(const toml::source_region& where, const std::string& what) {
    // Only the start of the region is kept; that start is also what the faults are later sorted
    // by.
    faults.push_back(Fault{where.begin.line, where.begin.column, what});
}

void BoardReader::Misfit(const toml::node& node, const std::string& what, const char* expected) {
    // Gives messages such as "backlight.name: expected a string, found an integer".
    Fail(node.source(), what + ": expected " + expected + ", found " + TypeName(node.type()));
}

void BoardReader::CheckKeys(const toml::table& table, const std::string& section, Keys known) {
    CheckKeys(table, section, std::vector<std::string_view>(known.begin(), known.end()));
}

void BoardReader::CheckKeys(const toml::table& table, const std::string& section,
                            const std::vector<std::string_view>& known, Keys more) {
    // Only keys are checked here; the values are left to the section readers. Each key not found
    // in either list is reported at the key's own position.
    for (auto&& [key, node] : table) {
        (void)node;
        if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
        if (std::find(more.begin(), more.end(), key.str()) != more.end()) continue;
        Fail(key.source(), "unknown key '" + std::string(key.str()) + "' in [" + section + "]");
    }
}

const toml::node* BoardReader::Required(const toml::table& table, const std::string& section, const char* key) {
    const toml::node* node = table.get(key);
    if (node == nullptr) Fail(table.source(), "[" + section + "] needs '" + key + "'");
    return node;
}

// On a type mismatch out is left as it was, so a default already stored in the Board stays.
bool BoardReader::String(const toml::node& node, const std::string& what, std::string& out) {
    const auto* value = node.as_string();
    if (value == nullptr) {
        Misfit(node, what, "a string");
        return false;
    }
    out = value->get();
    return true;
}

bool BoardReader::Name(const toml::node& node, const std::string& what, std::string& out) {
    if (!String(node, what, out)) return false;
    if (IsComponentName(out)) return true;
    // Here out already holds the rejected text, since String wrote it before the name check.
    Fail(node.source(), what + ": '" + out + "' is not a device or attribute name");
    return false;
}

// Clears out first, then keeps reading past bad elements so each one gets its own fault. Valid
// names stay in out even when the result is false. An empty array gives an empty list and true.
bool BoardReader::Names(const toml::node& node, const std::string& what, std::vector<std::string>& out) {
    const toml::array* array = node.as_array();
    if (array == nullptr) {
        Misfit(node, what, "an array of names");
        return false;
    }
    out.clear();
    bool good = true;
    for (const toml::node& element : *array) {
        std::string name;
        if (Name(element, what, name)) {
            out.push_back(name);
        } else {
            good = false;
        }
    }
    return good;
}

bool BoardReader::Integer(const toml::node& node, const std::string& what, long long min, long long max,
                          long long& out) {
    const auto* value = node.as_integer();
    if (value == nullptr) {
        Misfit(node, what, "an integer");
        return false;
    }
    // Both bounds are inclusive. For example, period_ms = 0 against 1..3600000 gives
    // "voltages.period_ms: 0 is not in 1..3600000"; out is written only after the check passes.
    if (value->get() < min || value->get() > max) {
        Fail(node.source(), what + ": " + std::to_string(value->get()) + " is not in " + std::to_string(min) + ".." +
                                std::to_string(max));
        return false;
    }
    out = value->get();
    return true;
}

// Accepts integers as well as floating-point values. out is written before the finiteness test, so
// on that failure it holds the NaN or infinity.
bool BoardReader::Number(const toml::node& node, const std::string& what, double& out) {
    if (const auto* integer = node.as_integer()) {
        out = static_cast<double>(integer->get());
    } else if (const auto* real = node.as_floating_point()) {
        out = real->get();
    } else {
        Misfit(node, what, "a number");
        return false;
    }
    // NaN is the only value not equal to itself, and infinity minus infinity is NaN, so this test
    // passes only finite values.
    if (out == out && out - out == 0) return true;  // neither nan nor infinite
    Fail(node.source(), what + ": expected a finite number");
    return false;
}

bool BoardReader::Positive(const toml::node& node, const std::string& what, double& out) {
    if (!Number(node, what, out)) return false;
    // Zero fails as well as negatives, and out keeps the value that was refused.
    if (out > 0) return true;
    Fail(node.source(), what + ": must be greater than 0");
    return false;
}

void BoardReader::Read(const toml::table& root) {
    using Section = void (BoardReader::*)(const toml::table&);
    // Maps each allowed section name to its reader. Sections are read in the order the file's root
    // table yields them, not in the order listed here.
    static const std::pair<std::string_view, Section> kSections[] = {
        {"front_panel", &BoardReader::ReadFrontPanel}, {"camera_ports", &BoardReader::ReadCameraPorts},
        {"backlight", &BoardReader::ReadBacklight},    {"dark_mode", &BoardReader::ReadDarkMode},
        {"voltages", &BoardReader::ReadVoltages},      {"accelerometer", &BoardReader::ReadAccelerometer},
        {"buttons", &BoardReader::ReadButtons},
    };
    for (auto&& [key, node] : root) {
        const auto* section = std::find_if(std::begin(kSections), std::end(kSections),
                                           [&key = key](const auto& entry) { return entry.first == key.str(); });
        // An unknown section and a known one that is not a table each get one fault, and neither
        // stops the other sections from being read.
        if (section == std::end(kSections)) {
            Fail(key.source(), "unknown section [" + std::string(key.str()) + "]");
        } else if (const toml::table* table = node.as_table()) {
            (this->*(section->second))(*table);
        } else {
            Misfit(node, std::string(key.str()), "a table");
        }
    }
    // Without a dark_mode.leds list, dark mode uses the same LEDs as the front panel.
    if (!darkLedsGiven) board.darkLeds = board.frontPanelLeds;
}

void BoardReader::ReadFrontPanel(const toml::table& table) {
    CheckKeys(table, "front_panel", {"leds"});
    // The key is optional; when it is missing, frontPanelLeds keeps whatever value Board{} gave
    // it.
    if (const toml::node* leds = table.get("leds")) (void)Names(*leds, "front_panel.leds", board.frontPanelLeds);
}

// Needs no CheckKeys call: a key that is not a port name is reported here. The index into
// cameraLeds follows the order of kPortNames.
void BoardReader::ReadCameraPorts(const toml::table& table) {
    for (auto&& [key, node] : table) {
        const auto* port = std::find(kPortNames.begin(), kPortNames.end(), key.str());
        if (port == kPortNames.end()) {
            Fail(key.source(), "unknown camera port '" + std::string(key.str()) + "' (front, rear, left or right)");
            continue;
        }
        const auto index = static_cast<std::size_t>(port - kPortNames.begin());
        (void)Names(node, "camera_ports." + std::string(*port), board.cameraLeds[index]);
    }
}

void BoardReader::ReadBacklight(const toml::table& table) {
    CheckKeys(table, "backlight", {"name"});
    std::string name;
    const toml::node* node = Required(table, "backlight", "name");
    // board.backlight is set only when the name is present and valid.
    if (node != nullptr && Name(*node, "backlight.name", name)) board.backlight = name;
}

void BoardReader::ReadDarkMode(const toml::table& table) {
    CheckKeys(table, "dark_mode", {"backlight", "leds"});
    long long level = 0;
    const toml::node* backlight = table.get("backlight");
    // Level 0..INT32_MAX, which fits the long it is stored in.
    if (backlight != nullptr &&
        Integer(*backlight, "dark_mode.backlight", 0, std::numeric_limits<std::int32_t>::max(), level)) {
        board.darkBacklight = static_cast<long>(level);
    }
    if (const toml::node* leds = table.get("leds")) {
        // Set before the list is read, so an invalid leds list still stops the fallback to the
        // front-panel LEDs.
        darkLedsGiven = true;
        (void)Names(*leds, "dark_mode.leds", board.darkLeds);
    }
}

void BoardReader::ReadVoltages(const toml::table& table) {
    CheckKeys(table, "voltages", {"car", "coin", "period_ms"});
    long long period = 0;
    const toml::node* periodNode = table.get("period_ms");
    // 1 ms up to 3600000 ms, that is one hour; a bad value leaves the Board's default in place.
    if (periodNode != nullptr && Integer(*periodNode, "voltages.period_ms", 1, 3600000, period)) {
        board.voltagePeriodMs = static_cast<unsigned>(period);
    }
    // Pairs each channel key with its optional slot in the Board, so both channels share one path.
    const std::pair<const char*, std::optional<VoltageChannel>*> channels[] = {{"car", &board.car},
                                                                               {"coin", &board.coin}};
    for (const auto& [name, slot] : channels) {
        const toml::node* node = table.get(name);
        if (node == nullptr) continue;
        const std::string section = std::string("voltages.") + name;
        if (const toml::table* channelTable = node->as_table()) {
            VoltageChannel channel;
            ReadVoltageChannel(*channelTable, section, channel);
            *slot = channel;
        } else {
            Misfit(*node, section, "a table");
        }
    }
}

void BoardReader::ReadVoltageChannel(const toml::table& table, const std::string& section, VoltageChannel& channel) {
    static const std::pair<std::string_view, VoltageKind> kKinds[] = {
        {"iio", VoltageKind::Iio}, {"hwmon", VoltageKind::Hwmon}, {"power_supply", VoltageKind::PowerSupply}};
    CheckKeys(table, section, {"kind", "device", "channel", "multiplier", "scale", "offset"});
    // Whether the kind was recognised decides how 'channel' is checked. A missing, non-string or
    // unknown kind leaves it false.
    bool kindKnown = false;
    const toml::node* kindNode = Required(table, section, "kind");
    std::string kind;
    if (kindNode != nullptr && String(*kindNode, section + ".kind", kind)) {
        const auto* found =
            std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& entry) { return entry.first == kind; });
        kindKnown = found != std::end(kKinds);
        if (kindKnown) {
            channel.kind = found->second;
        } else {
            Fail(kindNode->source(), section + ".kind: '" + kind + "' is not iio, hwmon or power_supply");
        }
    }
    if (const toml::node* device = Required(table, section, "device")) {
        (void)Name(*device, section + ".device", channel.device);
    }
    ReadChannelNumber(table, section, kindKnown, channel);
    if (const toml::node* multiplier = table.get("multiplier")) {
        (void)Positive(*multiplier, section + ".multiplier", channel.multiplier);
    }
    const std::pair<const char*, std::optional<double>*> overrides[] = {{"scale", &channel.scale},
                                                                        {"offset", &channel.offset}};
    for (const auto& [key, slot] : overrides) {
        const toml::node* node = table.get(key);
        double value = 0;
        if (node == nullptr) continue;
        // Compares against channel.kind, which this function set only if the kind was recognised.
        if (channel.kind != VoltageKind::Iio) {
            Fail(node->source(), section + "." + key + ": only an iio channel has one");
        } else if (Number(*node, section + "." + key, value)) {
            *slot = value;
        }
    }
}

// An IIO or hwmon device has several inputs: the file says which one; a
// power supply has just the one voltage.
void BoardReader::ReadChannelNumber(const toml::table& table, const std::string& section, bool kindKnown,
                                    VoltageChannel& channel) {
    const toml::node* number = table.get("channel");
    long long index = 0;
    // With no usable kind, no channel rule can be applied, so nothing is checked or reported here.
    if (!kindKnown) return;
    if (channel.kind == VoltageKind::PowerSupply) {
        if (number != nullptr) Fail(number->source(), section + ".channel: a power supply has no channels");
    } else if (number == nullptr) {
        // For example, kind = "hwmon" without 'channel' gives "[voltages.car] needs 'channel'",
        // placed at the table.
        Fail(table.source(), "[" + section + "] needs 'channel'");
    } else if (Integer(*number, section + ".channel", 0, 1000, index)) {
        channel.channel = static_cast<unsigned>(index);
    }
}

// The six spellings map by index: i % 3 picks axis 0, 1 or 2, and the first three are positive.
// "-y" is i = 4, which gives UpAxis{1, -1}.
void BoardReader::ReadUpAxis(const toml::node& node, Accelerometer& accelerometer) {
    static const char* const kAxes[] = {"x", "y", "z", "-x", "-y", "-z"};
    std::string axis;
    if (!String(node, "accelerometer.up_axis", axis)) return;
    for (int i = 0; i < 6; ++i) {
        if (axis == kAxes[i]) {
            accelerometer.upAxis = UpAxis{i % 3, i < 3 ? 1 : -1};
            return;
        }
    }
    Fail(node.source(), "accelerometer.up_axis: '" + axis + "' is not x, y, z, -x, -y or -z");
}

void BoardReader::ReadAccelerometer(const toml::table& table) {
    CheckKeys(table, "accelerometer", {"device", "tolerance_g", "up_axis", "self_test"});
    // Built locally and then assigned, so whenever the section is present board.accelerometer is
    // set, even if some of its fields failed.
    Accelerometer accelerometer;
    if (const toml::node* device = Required(table, "accelerometer", "device")) {
        (void)Name(*device, "accelerometer.device", accelerometer.device);
    }
    if (const toml::node* tolerance = table.get("tolerance_g")) {
        (void)Positive(*tolerance, "accelerometer.tolerance_g", accelerometer.toleranceG);
    }
    if (const toml::node* upAxis = table.get("up_axis")) ReadUpAxis(*upAxis, accelerometer);
    if (const toml::node* selfTest = table.get("self_test")) {
        if (const toml::table* selfTestTable = selfTest->as_table()) {
            SelfTest test;
            ReadSelfTest(*selfTestTable, test);
            accelerometer.selfTest = test;
        } else {
            Misfit(*selfTest, "accelerometer.self_test", "a table");
        }
    }
    board.accelerometer = accelerometer;
}

void BoardReader::ReadSelfTest(const toml::table& table, SelfTest& selfTest) {
    const std::string section = "accelerometer.self_test";
    CheckKeys(table, section, {"attribute", "write", "pass"});
    // All three keys are required; each missing one gets its own fault.
    if (const toml::node* attribute = Required(table, section, "attribute")) {
        (void)Name(*attribute, section + ".attribute", selfTest.attribute);
    }
    if (const toml::node* write = Required(table, section, "write"))
        (void)String(*write, section + ".write", selfTest.write);
    if (const toml::node* pass = Required(table, section, "pass"))
        (void)String(*pass, section + ".pass", selfTest.pass);
}

// Each table under [buttons] is an input device.
void BoardReader::ReadButtons(const toml::table& table) {
    // Every key under [buttons] is a free label, so there is no CheckKeys here; each value must be
    // a table.
    for (auto&& [label, node] : table) {
        const std::string section = "buttons." + std::string(label.str());
        if (const toml::table* device = node.as_table()) {
            InputDevice input;
            ReadInputDevice(*device, section, input);
            board.inputs.push_back(input);
        } else {
            Misfit(node, section, "a table");
        }
    }
    // Runs on the raw tables as a separate pass, after each device has been read.
    CheckDevicesDiffer(table);
}

void BoardReader::ReadInputDevice(const toml::table& table, const std::string& section, InputDevice& input) {
    // Allowed keys are the button names, the port names, and 'name' and 'path'.
    CheckKeys(table, section, ButtonTableKeys(), {"name", "path"});
    ReadInputIdentity(table, section, input);
    bool mapsButtons = false;
    for (unsigned number = 0; number < kFrontPanelButtons; ++number) {
        const toml::node* key = table.get(kFrontPanelButtonNames[number]);
        if (key == nullptr) continue;
        mapsButtons = true;
        // A front-panel button is identified by its number alone, so its port is 0.
        ReadButtonKey(*key, section, Button{Button::Group::FrontPanel, 0, number}, input);
    }
    for (unsigned port = 0; port < kCameraPorts; ++port) {
        const toml::node* keys = table.get(kPortNames[port]);
        if (keys == nullptr) continue;
        mapsButtons = true;
        ReadCameraKeys(*keys, section, port, input);
    }
    // Counts keys that are present, not keys that were valid, so a device whose only button key
    // has a bad value gets that fault but not this one.
    if (!mapsButtons) Fail(table.source(), "[" + section + "] maps no button");
}

// A device is found by its driver's name or by a path, one of the two.
void BoardReader::ReadInputIdentity(const toml::table& table, const std::string& section, InputDevice& input) {
    const toml::node* name = table.get("name");
    const toml::node* path = table.get("path");
    if (name != nullptr && path != nullptr) {
        Fail(path->source(), section + ": give 'name' or 'path', not both");
    } else if (name == nullptr && path == nullptr) {
        Fail(table.source(), "[" + section + "] needs 'name' or 'path'");
    } else if (name != nullptr) {
        // The name must be non-empty and contain no control bytes; any other text is accepted.
        if (String(*name, section + ".name", input.name) && (input.name.empty() || !IsPrintable(input.name))) {
            Fail(name->source(), section + ".name: '" + input.name + "' is not a device name");
        }
    } else if (String(*path, section + ".path", input.path) && !IsInputPath(input.path)) {
        Fail(path->source(), section + ".path: '" + input.path + "' is not a path under /dev/input");
    }
}

void BoardReader::ReadCameraKeys(const toml::node& node, const std::string& section, unsigned port,
                                 InputDevice& input) {
    const std::string portSection = section + "." + kPortNames[port];
    const toml::table* keys = node.as_table();
    if (keys == nullptr) {
        Misfit(node, portSection, "a table of its buttons");
        return;
    }
    // A port's table allows only camera button names.
    CheckKeys(*keys, portSection, Listed(kCameraButtonNames));
    for (unsigned number = 0; number < kCameraButtons; ++number) {
        const toml::node* key = keys->get(kCameraButtonNames[number]);
        // Passes the device's section, not portSection, because Button::Describe already includes
        // the port. A message thus reads "buttons.<label>.<port>.<button>".
        if (key != nullptr) ReadButtonKey(*key, section, Button{Button::Group::Camera, port, number}, input);
    }
}

// One key stands for one button of a device.
void BoardReader::ReadButtonKey(const toml::node& node, const std::string& section, const Button& button,
                                InputDevice& input) {
    const std::string what = section + "." + button.Describe();
    unsigned code = 0;
    if (!KeyCode(node, what, code)) return;
    const auto same =
        std::find_if(input.keys.begin(), input.keys.end(), [code](const ButtonKey& key) { return key.code == code; });
    if (same != input.keys.end()) {
        Fail(node.source(), what + ": " + DescribeKey(code) + " is already " + section + "." + same->button.Describe());
        return;
    }
    input.keys.push_back(ButtonKey{code, button});
}

// A key by its kernel name ("KEY_POWER") or by its number.
bool BoardReader::KeyCode(const toml::node& node, const std::string& what, unsigned& code) {
    if (node.is_integer()) {
        long long number = 0;
        // Numeric codes must be from 1 to KEY_MAX, the highest code in linux/input.h.
        if (!Integer(node, what, 1, KEY_MAX, number)) return false;
        code = static_cast<unsigned>(number);
        return true;
    }
    std::string name;
    if (!node.is_string()) {
        Misfit(node, what, "a key name or code");
        return false;
    }
    (void)String(node, what, name);
    const std::optional<unsigned> named = KeyCodeNamed(name);
    if (!named) {
        Fail(node.source(), what + ": '" + name + "' is not a key name (KEY_... or BTN_..., as evtest shows them)");
        return false;
    }
    code = *named;
    return true;
}

// Two tables naming the same device would read each of its presses twice.
void BoardReader::CheckDevicesDiffer(const toml::table& table) {
    struct Named {
        std::string label;
        std::string what;  // "name" or "path"
        std::string value;
        const toml::node* node;
    };
    std::vector<Named> seen;
    for (auto&& [label, node] : table) {
        const toml::table* device = node.as_table();
        if (device == nullptr) continue;
        for (const char* what : {"name", "path"}) {
            const toml::node* value = device->get(what);
            if (value != nullptr && value->is_string())
                seen.push_back(Named{std::string(label.str()), what, value->as_string()->get(), value});
        }
    }
    std::stable_sort(seen.begin(), seen.end(), [](const Named& a, const Named& b) {
        return a.node->source().begin.line < b.node->source().begin.line;
    });
    for (auto later = seen.begin(); later != seen.end(); ++later) {
        // Only entries before later are searched, so each repeat is reported once, pointing to the
        // first table that used the value.
        const auto earlier = std::find_if(seen.begin(), later, [&](const Named& other) {
            return other.what == later->what && other.value == later->value;
        });
        if (earlier == later) continue;
        Fail(later->node->source(), "buttons." + later->label + "." + later->what + ": '" + later->value +
                                        "' is already [buttons." + earlier->label + "]");
    }
}

std::string Located(const std::string& fileName, std::uint32_t line, std::uint32_t column, std::string_view what) {
    return fileName + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + std::string(what);
}

// Returns 0 or an errno value. It reads in 4 KiB chunks, retries after EINTR and stops at end of
// file. Once the text grows past 1 MiB it stops with EFBIG, so at most 1 MiB plus one chunk is
// read. On error, text may hold what had been read so far.
int ReadFile(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = 0;
    char buffer[4096];
    text.clear();
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) error = errno;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxBoardFileSize) {
            error = EFBIG;
            break;
        }
    }
    // A failed close is reported only when no earlier error was found, so the first error is the
    // one returned.
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace

std::string Button::Describe() const {
    // A front-panel button prints as its name, a camera button as "<port>.<button>", and an
    // out-of-range number as "?".
    if (group == Group::FrontPanel) return number < kFrontPanelButtons ? kFrontPanelButtonNames[number] : "?";
    if (port >= kCameraPorts || number >= kCameraButtons) return "?";
    return std::string(kPortNames[port]) + "." + kCameraButtonNames[number];
}

bool InputDevice::HasFrontPanelButtons() const {
    // True if any key of this device maps a front-panel button rather than a camera button.
    return std::any_of(keys.begin(), keys.end(),
                       [](const ButtonKey& key) { return key.button.group == Button::Group::FrontPanel; });
}

bool ParseBoard(const std::string& text, const std::string& fileName, Board& board, std::vector<std::string>& errors) {
    errors.clear();
    toml::parse_result parsed = toml::parse(std::string_view(text), std::string_view(fileName));
    // On a syntax error the Board is left as it was, since it is reset only after a successful
    // parse.
    if (!parsed) {
        const toml::source_position where = parsed.error().source().begin;
        errors.push_back(Located(fileName, where.line, where.column, parsed.error().description()));
        return false;
    }
    board = Board{};
    BoardReader reader(board);
    reader.Read(parsed.table());
    std::vector<Fault>& faults = reader.Faults();
    // Orders faults by line, then column. The stable sort keeps faults at the same position in the
    // order they were recorded.
    std::stable_sort(faults.begin(), faults.end(), [](const Fault& a, const Fault& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    for (const Fault& fault : faults) errors.push_back(Located(fileName, fault.line, fault.column, fault.text));
    // Success means no faults at all; on failure the Board may still hold the values that passed.
    return errors.empty();
}

bool LoadBoardFile(const std::string& path, Board& board, std::vector<std::string>& errors) {
    std::string text;
    const int error = ReadFile(path, text);
    if (error != 0) {
        // A read failure replaces errors with this single message and leaves the Board unchanged.
        errors = {path + ": cannot read: " + errno_text::Describe(error)};
        return false;
    }
    return ParseBoard(text, path, board, errors);
}

}  // namespace board
