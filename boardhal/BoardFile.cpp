#include "BoardFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "ErrnoText.h"

namespace board {

namespace {

// A board file is a few dozen lines; anything this large is not one.
constexpr std::size_t kMaxBoardFileSize = 1u << 20;

struct Fault {
    std::uint32_t line;
    std::uint32_t column;
    std::string text;
};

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
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

class BoardReader {
public:
    explicit BoardReader(Board& board) : board(board) {}

    void Read(const toml::table& root);
    std::vector<Fault>& Faults() { return faults; }

private:
    using Keys = std::initializer_list<std::string_view>;

    void Fail(const toml::source_region& where, const std::string& what);
    void Misfit(const toml::node& node, const std::string& what, const char* expected);
    void CheckKeys(const toml::table& table, const std::string& section, Keys known);
    const toml::node* Required(const toml::table& table, const std::string& section, const char* key);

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

    Board& board;
    bool darkLedsGiven = false;
    std::vector<Fault> faults;
};

void BoardReader::Fail(const toml::source_region& where, const std::string& what) {
    faults.push_back(Fault{where.begin.line, where.begin.column, what});
}

void BoardReader::Misfit(const toml::node& node, const std::string& what, const char* expected) {
    Fail(node.source(), what + ": expected " + expected + ", found " + TypeName(node.type()));
}

void BoardReader::CheckKeys(const toml::table& table, const std::string& section, Keys known) {
    for (auto&& [key, node] : table) {
        (void)node;
        if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
        Fail(key.source(), "unknown key '" + std::string(key.str()) + "' in [" + section + "]");
    }
}

const toml::node* BoardReader::Required(const toml::table& table, const std::string& section, const char* key) {
    const toml::node* node = table.get(key);
    if (node == nullptr) Fail(table.source(), "[" + section + "] needs '" + key + "'");
    return node;
}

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
    Fail(node.source(), what + ": '" + out + "' is not a device or attribute name");
    return false;
}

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
    if (value->get() < min || value->get() > max) {
        Fail(node.source(), what + ": " + std::to_string(value->get()) + " is not in " + std::to_string(min) + ".." +
                                std::to_string(max));
        return false;
    }
    out = value->get();
    return true;
}

bool BoardReader::Number(const toml::node& node, const std::string& what, double& out) {
    if (const auto* integer = node.as_integer()) {
        out = static_cast<double>(integer->get());
    } else if (const auto* real = node.as_floating_point()) {
        out = real->get();
    } else {
        Misfit(node, what, "a number");
        return false;
    }
    if (out == out && out - out == 0) return true;  // neither nan nor infinite
    Fail(node.source(), what + ": expected a finite number");
    return false;
}

bool BoardReader::Positive(const toml::node& node, const std::string& what, double& out) {
    if (!Number(node, what, out)) return false;
    if (out > 0) return true;
    Fail(node.source(), what + ": must be greater than 0");
    return false;
}

void BoardReader::Read(const toml::table& root) {
    using Section = void (BoardReader::*)(const toml::table&);
    static const std::pair<std::string_view, Section> kSections[] = {
        {"front_panel", &BoardReader::ReadFrontPanel}, {"camera_ports", &BoardReader::ReadCameraPorts},
        {"backlight", &BoardReader::ReadBacklight},    {"dark_mode", &BoardReader::ReadDarkMode},
        {"voltages", &BoardReader::ReadVoltages},      {"accelerometer", &BoardReader::ReadAccelerometer},
    };
    for (auto&& [key, node] : root) {
        const auto* section = std::find_if(std::begin(kSections), std::end(kSections),
                                           [&key = key](const auto& entry) { return entry.first == key.str(); });
        if (section == std::end(kSections)) {
            Fail(key.source(), "unknown section [" + std::string(key.str()) + "]");
        } else if (const toml::table* table = node.as_table()) {
            (this->*(section->second))(*table);
        } else {
            Misfit(node, std::string(key.str()), "a table");
        }
    }
    if (!darkLedsGiven) board.darkLeds = board.frontPanelLeds;
}

void BoardReader::ReadFrontPanel(const toml::table& table) {
    CheckKeys(table, "front_panel", {"leds"});
    if (const toml::node* leds = table.get("leds")) (void)Names(*leds, "front_panel.leds", board.frontPanelLeds);
}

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
    if (node != nullptr && Name(*node, "backlight.name", name)) board.backlight = name;
}

void BoardReader::ReadDarkMode(const toml::table& table) {
    CheckKeys(table, "dark_mode", {"backlight", "leds"});
    long long level = 0;
    const toml::node* backlight = table.get("backlight");
    if (backlight != nullptr &&
        Integer(*backlight, "dark_mode.backlight", 0, std::numeric_limits<std::int32_t>::max(), level)) {
        board.darkBacklight = static_cast<long>(level);
    }
    if (const toml::node* leds = table.get("leds")) {
        darkLedsGiven = true;
        (void)Names(*leds, "dark_mode.leds", board.darkLeds);
    }
}

void BoardReader::ReadVoltages(const toml::table& table) {
    CheckKeys(table, "voltages", {"car", "coin", "period_ms"});
    long long period = 0;
    const toml::node* periodNode = table.get("period_ms");
    if (periodNode != nullptr && Integer(*periodNode, "voltages.period_ms", 1, 3600000, period)) {
        board.voltagePeriodMs = static_cast<unsigned>(period);
    }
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
    if (!kindKnown) return;
    if (channel.kind == VoltageKind::PowerSupply) {
        if (number != nullptr) Fail(number->source(), section + ".channel: a power supply has no channels");
    } else if (number == nullptr) {
        Fail(table.source(), "[" + section + "] needs 'channel'");
    } else if (Integer(*number, section + ".channel", 0, 1000, index)) {
        channel.channel = static_cast<unsigned>(index);
    }
}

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
    if (const toml::node* attribute = Required(table, section, "attribute")) {
        (void)Name(*attribute, section + ".attribute", selfTest.attribute);
    }
    if (const toml::node* write = Required(table, section, "write"))
        (void)String(*write, section + ".write", selfTest.write);
    if (const toml::node* pass = Required(table, section, "pass"))
        (void)String(*pass, section + ".pass", selfTest.pass);
}

std::string Located(const std::string& fileName, std::uint32_t line, std::uint32_t column, std::string_view what) {
    return fileName + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + std::string(what);
}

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
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace

bool ParseBoard(const std::string& text, const std::string& fileName, Board& board, std::vector<std::string>& errors) {
    errors.clear();
    toml::parse_result parsed = toml::parse(std::string_view(text), std::string_view(fileName));
    if (!parsed) {
        const toml::source_position where = parsed.error().source().begin;
        errors.push_back(Located(fileName, where.line, where.column, parsed.error().description()));
        return false;
    }
    board = Board{};
    BoardReader reader(board);
    reader.Read(parsed.table());
    std::vector<Fault>& faults = reader.Faults();
    std::stable_sort(faults.begin(), faults.end(), [](const Fault& a, const Fault& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    for (const Fault& fault : faults) errors.push_back(Located(fileName, fault.line, fault.column, fault.text));
    return errors.empty();
}

bool LoadBoardFile(const std::string& path, Board& board, std::vector<std::string>& errors) {
    std::string text;
    const int error = ReadFile(path, text);
    if (error != 0) {
        errors = {path + ": cannot read: " + errno_text::Describe(error)};
        return false;
    }
    return ParseBoard(text, path, board, errors);
}

}  // namespace board
