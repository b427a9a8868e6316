/*
 * Builds the text that boardhal --probe prints: a commented list of the LEDs, backlights, IIO
 * devices, hwmon inputs, power supplies and input devices found through Sysfs, followed by a board
 * file filled in from them. ProbeReport gathers everything in its constructor with the Find
 * functions, which put "?" in place of attributes they cannot read instead of failing. Text then
 * writes the listing and the board file into one stream. Key codes come from the device node's
 * EVIOCGBIT when the node opens, and otherwise from the sysfs capability bitmap parsed by
 * KeyCodesFromBitmap. The board file proposes guesses to be edited, such as the first voltage
 * input as the car voltage and the usual key for each front-panel button.
 */
#include "Probe.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "Devices.h"
#include "KeyNames.h"

namespace board {

namespace {

struct Led {
    std::string name;
    std::string maxBrightness;
    std::string trigger;
};

struct Backlight {
    std::string name;
    std::string maxBrightness;
};

// One voltage input, whichever interface it comes through.
struct VoltageInput {
    // Points at a string literal, so the struct never owns the text.
    const char* kind;  // as the board file writes it
    std::string device;
    int channel = -1;  // -1: a power supply's single voltage
    // The attribute's text with its unit appended; left empty for the IIO channels that
    // VoltageInputs builds.
    std::string reading;
};

struct IioDevice {
    std::string device;
    std::string name;
    std::vector<int> voltageChannels;
    // Runs parallel to voltageChannels: entry i is the scale of channel voltageChannels[i].
    std::vector<std::string> voltageScales;
    bool accelerometer = false;
    std::string accelScale;
};

struct InputDevice {
    std::string node;
    std::string name;
    std::vector<unsigned> keys;
    std::vector<std::string> stablePaths;  // udev's links to the node
};

// Where udev makes links that stay the same across boots and plugging.
constexpr const char* kStableLinkDirectories[] = {"/dev/input/by-path", "/dev/input/by-id"};

// Keys that usually are a front-panel button, by the board file's name of
// the button; the first a device has is offered.
struct ButtonGuess {
    const char* button;
    // Keys in order of preference: WriteInputDevice picks the earliest one the device has, so a
    // device with both KEY_OK and KEY_ENTER is offered KEY_OK.
    std::vector<unsigned> keys;
};
const std::vector<ButtonGuess>& FrontPanelGuesses() {
    // A function-local static builds the table once, on first use.
    static const std::vector<ButtonGuess> guesses = {
        {kFrontPanelButtonNames[0], {KEY_POWER}},
        {kFrontPanelButtonNames[1], {KEY_MENU}},
        {kFrontPanelButtonNames[2], {KEY_UP}},
        {kFrontPanelButtonNames[3], {KEY_DOWN}},
        {kFrontPanelButtonNames[4], {KEY_SELECT, KEY_OK, KEY_ENTER}},
        {kFrontPanelButtonNames[5], {KEY_BACK, KEY_ESC}},
    };
    return guesses;
}

std::string Join(const std::string& directory, const std::string& name) { return directory + "/" + name; }

std::string ReadOr(const Sysfs& sysfs, const std::string& path, const std::string& otherwise) {
    std::string text;
    // Any nonzero return from Read counts as unreadable, and the caller's fallback text is used
    // instead.
    return sysfs.Read(path, text) == 0 ? text : otherwise;
}

std::vector<std::string> Entries(const Sysfs& sysfs, const std::string& directory) {
    std::vector<std::string> names;
    (void)sysfs.List(directory, names);  // a class the kernel lacks has nothing to list
    return names;
}

// The N of an attribute named PREFIX N SUFFIX, or -1.
int ChannelNumber(const std::string& name, const std::string& prefix, const std::string& suffix) {
    // The name must be strictly longer than prefix plus suffix, so at least one character is left
    // for the number: "in_voltage_raw" gives -1, "in_voltage3_raw" gives 3.
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return -1;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // A non-digit rejects the name, as in "in_voltage3a_raw"; more than four digits is refused
    // too.
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
        digits.size() > 4) {
        return -1;
    }
    return static_cast<int>(std::strtol(digits.c_str(), nullptr, 10));  // at most 4 digits
}

std::vector<int> Channels(const std::vector<std::string>& files, const std::string& prefix, const std::string& suffix) {
    std::vector<int> channels;
    for (const std::string& file : files) {
        const int channel = ChannelNumber(file, prefix, suffix);
        if (channel >= 0) channels.push_back(channel);
    }
    // Sorting makes the reported channel order independent of the order the listing returned.
    std::sort(channels.begin(), channels.end());
    return channels;
}

bool Has(const std::vector<std::string>& files, const std::string& name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

std::vector<Led> FindLeds(const Sysfs& sysfs) {
    std::vector<Led> leds;
    for (const std::string& name : Entries(sysfs, kernel::kLeds)) {
        const std::string path = LedPath(name);
        // An unreadable max_brightness shows as "?"; an unreadable trigger falls back to
        // kNoTrigger before it is passed to ActiveTrigger.
        leds.push_back(Led{name, ReadOr(sysfs, Join(path, kernel::kMaxBrightness), "?"),
                           ActiveTrigger(ReadOr(sysfs, Join(path, kernel::kTrigger), kernel::kNoTrigger))});
    }
    return leds;
}

std::vector<Backlight> FindBacklights(const Sysfs& sysfs) {
    std::vector<Backlight> backlights;
    for (const std::string& name : Entries(sysfs, kernel::kBacklights)) {
        backlights.push_back(Backlight{name, ReadOr(sysfs, Join(BacklightPath(name), kernel::kMaxBrightness), "?")});
    }
    return backlights;
}

std::vector<IioDevice> FindIioDevices(const Sysfs& sysfs) {
    std::vector<IioDevice> devices;
    for (const std::string& device : Entries(sysfs, kernel::kIioDevices)) {
        const std::string path = IioPath(device);
        const std::vector<std::string> files = Entries(sysfs, path);
        // Voltage channels are the in_voltageN_raw files; the device counts as an accelerometer
        // when it has in_accel_x_raw.
        IioDevice found{device, ReadOr(sysfs, Join(path, "name"), "?"), Channels(files, "in_voltage", "_raw"),
                        {},     Has(files, "in_accel_x_raw"),           {}};
        // Each channel's scale is its own in_voltageN_scale when readable, else the device's
        // shared in_voltage_scale, else "?".
        const std::string sharedScale = ReadOr(sysfs, Join(path, "in_voltage_scale"), "?");
        for (int channel : found.voltageChannels) {
            const std::string own = Join(path, "in_voltage" + std::to_string(channel) + "_scale");
            found.voltageScales.push_back(ReadOr(sysfs, own, sharedScale));
        }
        if (found.accelerometer) {
            // The same cascade for the accelerometer: the x axis's own scale, then the shared
            // in_accel_scale, then "?".
            found.accelScale =
                ReadOr(sysfs, Join(path, "in_accel_x_scale"), ReadOr(sysfs, Join(path, "in_accel_scale"), "?"));
        }
        devices.push_back(found);
    }
    return devices;
}

// Each hwmon device's voltage inputs; `names` gets each device with the
// name its driver gives it.
std::vector<VoltageInput> FindHwmonInputs(const Sysfs& sysfs, std::vector<std::pair<std::string, std::string>>& names) {
    std::vector<VoltageInput> inputs;
    for (const std::string& device : Entries(sysfs, kernel::kHwmon)) {
        const std::string path = Join(kernel::kHwmon, device);
        // Every hwmon device is named here even when it has no voltage input, so the listing still
        // shows it, with no channel lines under it.
        names.emplace_back(device, ReadOr(sysfs, Join(path, "name"), "?"));
        for (int channel : Channels(Entries(sysfs, path), "in", "_input")) {
            const std::string attribute = Join(path, "in" + std::to_string(channel) + "_input");
            // hwmon's inN_input attributes are in millivolts, hence the " mV" suffix.
            inputs.push_back(VoltageInput{"hwmon", device, channel, ReadOr(sysfs, attribute, "?") + " mV"});
        }
    }
    return inputs;
}

std::vector<VoltageInput> FindPowerSupplies(const Sysfs& sysfs) {
    std::vector<VoltageInput> inputs;
    for (const std::string& device : Entries(sysfs, kernel::kPowerSupplies)) {
        const std::string attribute = Join(Join(kernel::kPowerSupplies, device), "voltage_now");
        // Supplies without voltage_now are skipped; channel -1 marks their single voltage.
        if (sysfs.Exists(attribute)) {
            inputs.push_back(VoltageInput{"power_supply", device, -1, ReadOr(sysfs, attribute, "?") + " uV"});
        }
    }
    return inputs;
}

// The kernel prints its bitmaps in words of its own long. One wider than
// 32 bits gives a 64-bit kernel away; otherwise its long is taken to be
// ours (a 32-bit program on a 64-bit kernel may then misplace the keys of
// a bitmap whose words all fit in 32 bits).
unsigned BitmapWordBits(const std::string& bitmap) {
    std::istringstream fields(bitmap);
    for (std::string word; fields >> word;) {
        // A word of more than 8 hex digits cannot fit 32 bits, so the kernel's long must be 64
        // bits wide.
        if (word.size() > 8) return 64;
    }
    return CHAR_BIT * sizeof(unsigned long);
}

// The keys the driver reports, asked of the device node itself when it can
// be opened (which needs read access to /dev/input), otherwise read from
// the bitmap the kernel shows in sysfs.
std::vector<unsigned> KeyCodes(const Sysfs& sysfs, const std::string& node) {
    // One word for every wordBits codes, rounded up, so the array covers codes 0 through KEY_MAX.
    unsigned long bits[KEY_MAX / (CHAR_BIT * sizeof(unsigned long)) + 1] = {};
    const int fd = sysfs.OpenReadOnly(Join(kernel::kInputNodes, node));
    if (fd >= 0) {
        const int got = ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits), bits);
        (void)close(fd);  // read-only: nothing is lost if closing fails
        if (got >= 0) {
            std::vector<unsigned> codes;
            for (unsigned code = 0; code <= KEY_MAX; ++code) {
                const unsigned wordBits = CHAR_BIT * sizeof(unsigned long);
                // Code N is bit N % wordBits of word N / wordBits, the layout of an array of this
                // process's long.
                if ((bits[code / wordBits] >> (code % wordBits)) & 1UL) codes.push_back(code);
            }
            return codes;
        }
    }
    // If the sysfs bitmap cannot be read either, the empty string parses to no words and the
    // device lists no keys.
    const std::string bitmap = ReadOr(sysfs, Join(Join(kernel::kInputClass, node), "device/capabilities/key"), "");
    return KeyCodesFromBitmap(bitmap, BitmapWordBits(bitmap));
}

// The links to `node` in udev's directories of stable names.
std::vector<std::string> StablePaths(const Sysfs& sysfs, const std::string& node) {
    std::vector<std::string> paths;
    for (const char* directory : kStableLinkDirectories) {
        for (const std::string& link : Entries(sysfs, directory)) {
            std::string target;
            const std::string path = Join(directory, link);
            if (sysfs.ReadLink(path, target) != 0) continue;
            const auto slash = target.find_last_of('/');
            // Only the last path component of the link's target is compared, so a relative target
            // ending in the node's name matches.
            if (target.substr(slash == std::string::npos ? 0 : slash + 1) == node) paths.push_back(path);
        }
    }
    return paths;
}

std::vector<InputDevice> FindInputDevices(const Sysfs& sysfs) {
    std::vector<InputDevice> devices;
    for (const std::string& node : Entries(sysfs, kernel::kInputClass)) {
        // Entries not starting with "event" are skipped; compare also copes with names shorter
        // than five characters.
        if (node.compare(0, 5, "event") != 0) continue;
        const std::string name = ReadOr(sysfs, Join(Join(kernel::kInputClass, node), "device/name"), "?");
        devices.push_back(InputDevice{node, name, KeyCodes(sysfs, node), StablePaths(sysfs, node)});
    }
    return devices;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string QuotedList(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + Quoted(name);
    return "[" + list + "]";
}

class ProbeReport {
public:
    // Member order matters: hwmonNames is declared before hwmon, so it is already constructed when
    // FindHwmonInputs fills it in hwmon's initializer.
    explicit ProbeReport(const Sysfs& sysfs)
        : leds(FindLeds(sysfs)),
          backlights(FindBacklights(sysfs)),
          iio(FindIioDevices(sysfs)),
          hwmon(FindHwmonInputs(sysfs, hwmonNames)),
          supplies(FindPowerSupplies(sysfs)),
          inputs(FindInputDevices(sysfs)) {}

    // Everything is appended to out, so a second call would append a second copy; Probe builds a
    // fresh report for each call.
    std::string Text() {
        out << "# boardhal --probe: what this board has, then a board file to start from.\n"
               "# Keep what stands for the device's functions and delete the rest.\n#\n";
        ListDevices();
        out << "\n";
        WriteBoardFile();
        return out.str();
    }

private:
    void ListDevices();
    void ListIio();
    void ListInputs();
    void WriteBoardFile();
    void WriteVoltage(const char* name, const char* units, const VoltageInput* input);
    void WriteButtons();
    void WriteInputDevice(const InputDevice& input);
    bool NameIsShared(const InputDevice& input) const;
    std::vector<VoltageInput> VoltageInputs() const;

    std::vector<Led> leds;
    std::vector<Backlight> backlights;
    std::vector<IioDevice> iio;
    std::vector<std::pair<std::string, std::string>> hwmonNames;
    std::vector<VoltageInput> hwmon;
    std::vector<VoltageInput> supplies;
    std::vector<InputDevice> inputs;
    std::ostringstream out;
};

void ProbeReport::ListDevices() {
    // Each section header names the sysfs directory it was read from and says none when that
    // section is empty.
    out << "# LEDs (" << kernel::kLeds << "):" << (leds.empty() ? " none" : "") << "\n";
    for (const Led& led : leds) {
        out << "#   " << led.name << "  max_brightness " << led.maxBrightness << "  trigger " << led.trigger << "\n";
    }
    out << "# Backlights (" << kernel::kBacklights << "):" << (backlights.empty() ? " none" : "") << "\n";
    for (const Backlight& backlight : backlights) {
        out << "#   " << backlight.name << "  max_brightness " << backlight.maxBrightness << "\n";
    }
    ListIio();
    out << "# hwmon (" << kernel::kHwmon << "):" << (hwmonNames.empty() ? " none" : "") << "\n";
    for (const auto& [device, name] : hwmonNames) {
        out << "#   " << device << " " << Quoted(name) << "\n";
        for (const VoltageInput& input : hwmon) {
            // Inputs are grouped under their device by matching the device name, in the order the
            // devices were listed.
            if (input.device == device) out << "#     in" << input.channel << "_input " << input.reading << "\n";
        }
    }
    out << "# Power supplies with a voltage (" << kernel::kPowerSupplies << "):" << (supplies.empty() ? " none" : "")
        << "\n";
    for (const VoltageInput& supply : supplies) {
        out << "#   " << supply.device << "  voltage_now " << supply.reading << "\n";
    }
    ListInputs();
}

void ProbeReport::ListIio() {
    out << "# IIO devices (" << kernel::kIioDevices << "):" << (iio.empty() ? " none" : "") << "\n";
    for (const IioDevice& device : iio) {
        out << "#   " << device.device << " " << Quoted(device.name) << "\n";
        for (std::size_t i = 0; i < device.voltageChannels.size(); ++i) {
            out << "#     voltage channel " << device.voltageChannels[i] << "  scale " << device.voltageScales[i]
                << " mV per count\n";
        }
        if (device.accelerometer)
            out << "#     accelerometer x y z  scale " << device.accelScale << " m/s2 per count\n";
    }
}

void ProbeReport::ListInputs() {
    out << "# Input devices (" << kernel::kInputClass << "):" << (inputs.empty() ? " none" : "") << "\n";
    for (const InputDevice& input : inputs) {
        out << "#   " << input.node << " " << Quoted(input.name) << "  keys";
        if (input.keys.empty()) out << " none";
        // An empty key list prints none; otherwise each code is shown through DescribeKey.
        for (unsigned code : input.keys) out << " " << DescribeKey(code);
        out << "\n";
        for (const std::string& path : input.stablePaths) out << "#     " << path << "\n";
    }
}

// IIO channels first (an ADC is the usual way to a supply voltage), then
// hwmon inputs, then power supplies.
std::vector<VoltageInput> ProbeReport::VoltageInputs() const {
    std::vector<VoltageInput> found;
    for (const IioDevice& device : iio) {
        // IIO channels carry no reading here; the board file uses only their device and channel
        // number.
        for (int channel : device.voltageChannels) found.push_back(VoltageInput{"iio", device.device, channel, {}});
    }
    found.insert(found.end(), hwmon.begin(), hwmon.end());
    found.insert(found.end(), supplies.begin(), supplies.end());
    return found;
}

void ProbeReport::WriteVoltage(const char* name, const char* units, const VoltageInput* input) {
    if (input == nullptr) {
        // A missing input still gets a commented section header, so the board file shows where the
        // section would go.
        out << "# [voltages." << name << "]  no voltage input found\n\n";
        return;
    }
    out << "[voltages." << name << "]  # wire: " << units << "\n"
        << "kind = " << Quoted(input->kind) << "\n"
        << "device = " << Quoted(input->device) << "\n";
    // Power supplies have channel -1 and get no channel line.
    if (input->channel >= 0) out << "channel = " << input->channel << "\n";
    // multiplier is always written as 1.0, to be set by hand to the divider's ratio.
    out << "multiplier = 1.0  # the divider's ratio in front of the converter\n\n";
}

bool ProbeReport::NameIsShared(const InputDevice& input) const {
    // The device itself is among those counted, so only a count above one means another device has
    // the same name.
    return std::count_if(inputs.begin(), inputs.end(),
                         [&](const InputDevice& other) { return other.name == input.name; }) > 1;
}

// Each input device with keys gets a table offering, for each front-panel
// button, the key that usually is that button; one with none of them is
// left commented out.
void ProbeReport::WriteButtons() {
    out << "# [buttons.LABEL]: an input device by its driver's name or by a stable path, and\n"
           "# which of its keys is which button (KEY_... or BTN_... as listed above).\n";
    for (const InputDevice& input : inputs) {
        if (!input.keys.empty()) WriteInputDevice(input);
    }
}

void ProbeReport::WriteInputDevice(const InputDevice& input) {
    std::vector<std::string> lines;  // the buttons' lines, those without a guess commented
    bool guessed = false;
    for (const ButtonGuess& guess : FrontPanelGuesses()) {
        // find_first_of scans guess.keys in order, so the earliest preferred key the device has
        // wins.
        const auto key = std::find_first_of(guess.keys.begin(), guess.keys.end(), input.keys.begin(), input.keys.end());
        // Becomes true as soon as any front-panel button has a match.
        guessed = guessed || key != guess.keys.end();
        lines.push_back(key == guess.keys.end() ? "# " + std::string(guess.button) + " = \"KEY_...\""
                                                : std::string(guess.button) + " = " + Quoted(KeyName(*key)));
    }
    // The camera-port line is always commented out, since no key is guessed for camera buttons.
    lines.push_back("# " + std::string(kPortNames[0]) + " = { " + kCameraButtonNames[0] + " = \"KEY_...\", " +
                    kCameraButtonNames[1] + " = \"KEY_...\", " + kCameraButtonNames[2] +
                    " = \"KEY_...\" }  # a camera port's buttons");
    // A name another device shares tells neither apart: a stable path does.
    std::string identity = "name = " + Quoted(input.name);
    // With a shared name, the first stable path is used instead; with no stable path, identity is
    // empty and the table can only be commented out.
    if (NameIsShared(input)) identity = input.stablePaths.empty() ? "" : "path = " + Quoted(input.stablePaths.front());
    // The table is written live only when some button was guessed and the device can be
    // identified; otherwise the "# " prefix comments out every line.
    const std::string prefix = guessed && !identity.empty() ? "" : "# ";
    out << "\n" << prefix << "[buttons." << input.node << "]  # " << Quoted(input.name) << "\n";
    if (!identity.empty()) out << prefix << identity << "\n";
    // Lines that are already commented are written as they are, so they never get a second "# ".
    for (const std::string& line : lines) out << (line.compare(0, 2, "# ") == 0 ? "" : prefix) << line << "\n";
}

void ProbeReport::WriteBoardFile() {
    std::vector<std::string> ledNames;
    for (const Led& led : leds) ledNames.push_back(led.name);
    // All the LEDs found are put on the front panel; the camera_ports table starts empty, with a
    // commented example.
    out << "[front_panel]\nleds = " << QuotedList(ledNames) << "\n\n"
        << "[camera_ports]  # front, rear, left, right: move their LEDs here\n"
        << "# front = []\n\n";
    if (backlights.empty()) {
        out << "# [backlight]  no backlight found\n\n";
    } else {
        // The first backlight found is proposed, and dark mode's raw brightness starts at 0.
        out << "[backlight]\nname = " << Quoted(backlights.front().name) << "\n\n"
            << "[dark_mode]\nbacklight = 0  # raw brightness in dark mode\n\n";
    }
    const std::vector<VoltageInput> voltages = VoltageInputs();
    // In VoltageInputs' order, the first input becomes car and the second coin; with one input
    // only coin is commented out, and with none both are.
    WriteVoltage("car", "tenths of a volt", voltages.empty() ? nullptr : voltages.data());
    WriteVoltage("coin", "hundredths of a volt", voltages.size() < 2 ? nullptr : &voltages[1]);
    const auto accelerometer =
        std::find_if(iio.begin(), iio.end(), [](const IioDevice& device) { return device.accelerometer; });
    if (accelerometer == iio.end()) {
        out << "# [accelerometer]  no IIO accelerometer found\n";
    } else {
        out << "[accelerometer]\ndevice = " << Quoted(accelerometer->device) << "\ntolerance_g = 0.1\n";
    }
    out << "\n";
    WriteButtons();
}

}  // namespace

std::vector<unsigned> KeyCodesFromBitmap(const std::string& bitmap, unsigned bitsPerWord) {
    std::vector<std::string> words;
    std::istringstream fields(bitmap);
    for (std::string word; fields >> word;) words.push_back(word);
    std::vector<unsigned> codes;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Words come most significant first, so word i of n holds codes from (n-1-i)*bitsPerWord
        // upwards. For example, "1 0" with 64-bit words gives code 64.
        const unsigned base = static_cast<unsigned>(words.size() - 1 - i) * bitsPerWord;
        // strtoull stops at the first character that is not hex, so a word that cannot be parsed
        // counts as 0.
        const unsigned long long value = std::strtoull(words[i].c_str(), nullptr, 16);
        // bit < 64 keeps the shift inside unsigned long long, whatever bitsPerWord is.
        for (unsigned bit = 0; bit < bitsPerWord && bit < 64; ++bit) {
            if ((value >> bit) & 1ULL) codes.push_back(base + bit);
        }
    }
    // Words were visited from the highest codes down, so sorting is needed to give ascending
    // codes.
    std::sort(codes.begin(), codes.end());
    return codes;
}

// A temporary report is built and read once per call.
std::string Probe(const Sysfs& sysfs) { return ProbeReport(sysfs).Text(); }

}  // namespace board
