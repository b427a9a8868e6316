// Button presses and the lines DiagnosticsCli prints for them: one table
// for each service the tool is tested against (the simulator, and boardhal
// reading the input devices of a simulated board), so that what the two
// send cannot drift apart. Each press is a button going down or up at a
// time in the case; a release's ticks are the milliseconds since that
// button's press, which the simulator is told and boardhal measures from
// the events' timestamps.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

struct Press {
    unsigned atMs;       // from the case's start
    const char* port;    // a camera button's port as the tool names it; nullptr: the front panel
    const char* button;  // as the tool names it: Power ... Back; Snapshot, Record, Pair
    bool up;
};

struct PressCase {
    const char* name;
    const char* option;  // -f or -c
    std::vector<Press> presses;
    std::string lines;  // what the tool prints for them
};

// Every press is a hardware one (boardhal has no other), each button's
// presses alternate down and up, and a case's times only grow.
inline const std::vector<PressCase>& PressCases() {
    static const std::vector<PressCase> cases = {
        {"EveryFrontPanelButton",
         "-f",
         {{0, nullptr, "Power", false},
          {120, nullptr, "Power", true},
          {200, nullptr, "Menu", false},
          {242, nullptr, "Menu", true},
          {300, nullptr, "Up", false},
          {307, nullptr, "Up", true},
          {400, nullptr, "Down", false},
          {700, nullptr, "Down", true},
          {800, nullptr, "Select", false},
          {1050, nullptr, "Select", true},
          {1100, nullptr, "Back", false},
          {1165, nullptr, "Back", true}},
         "Button(Power), fromHardware(YES), State(Down)\n"
         "Button(Power), fromHardware(YES), State(Up), ticks(120)\n"
         "Button(Menu), fromHardware(YES), State(Down)\n"
         "Button(Menu), fromHardware(YES), State(Up), ticks(42)\n"
         "Button(Up), fromHardware(YES), State(Down)\n"
         "Button(Up), fromHardware(YES), State(Up), ticks(7)\n"
         "Button(Down), fromHardware(YES), State(Down)\n"
         "Button(Down), fromHardware(YES), State(Up), ticks(300)\n"
         "Button(Select), fromHardware(YES), State(Down)\n"
         "Button(Select), fromHardware(YES), State(Up), ticks(250)\n"
         "Button(Back), fromHardware(YES), State(Down)\n"
         "Button(Back), fromHardware(YES), State(Up), ticks(65)\n"},
        {"OverlappingFrontPanelPresses",
         "-f",
         {{0, nullptr, "Up", false},
          {20, nullptr, "Select", false},
          {50, nullptr, "Up", true},
          {130, nullptr, "Select", true}},
         "Button(Up), fromHardware(YES), State(Down)\n"
         "Button(Select), fromHardware(YES), State(Down)\n"
         "Button(Up), fromHardware(YES), State(Up), ticks(50)\n"
         "Button(Select), fromHardware(YES), State(Up), ticks(110)\n"},
        {"EveryCameraButtonOfEveryPort",
         "-c",
         {{0, "Front", "Snapshot", false},   {9, "Front", "Snapshot", true},   {40, "Front", "Record", false},
          {70, "Front", "Record", true},     {100, "Front", "Pair", false},    {150, "Front", "Pair", true},
          {200, "Rear", "Snapshot", false},  {215, "Rear", "Snapshot", true},  {250, "Rear", "Record", false},
          {259, "Rear", "Record", true},     {300, "Rear", "Pair", false},     {333, "Rear", "Pair", true},
          {400, "Left", "Snapshot", false},  {401, "Left", "Snapshot", true},  {450, "Left", "Record", false},
          {520, "Left", "Record", true},     {550, "Left", "Pair", false},     {600, "Left", "Pair", true},
          {650, "Right", "Snapshot", false}, {661, "Right", "Snapshot", true}, {700, "Right", "Record", false},
          {712, "Right", "Record", true},    {750, "Right", "Pair", false},    {763, "Right", "Pair", true}},
         "Camera(Front), Button(Snapshot), State(Down)\n"
         "Camera(Front), Button(Snapshot), State(Up), ticks(9)\n"
         "Camera(Front), Button(Record), State(Down)\n"
         "Camera(Front), Button(Record), State(Up), ticks(30)\n"
         "Camera(Front), Button(Pair), State(Down)\n"
         "Camera(Front), Button(Pair), State(Up), ticks(50)\n"
         "Camera(Rear), Button(Snapshot), State(Down)\n"
         "Camera(Rear), Button(Snapshot), State(Up), ticks(15)\n"
         "Camera(Rear), Button(Record), State(Down)\n"
         "Camera(Rear), Button(Record), State(Up), ticks(9)\n"
         "Camera(Rear), Button(Pair), State(Down)\n"
         "Camera(Rear), Button(Pair), State(Up), ticks(33)\n"
         "Camera(Left), Button(Snapshot), State(Down)\n"
         "Camera(Left), Button(Snapshot), State(Up), ticks(1)\n"
         "Camera(Left), Button(Record), State(Down)\n"
         "Camera(Left), Button(Record), State(Up), ticks(70)\n"
         "Camera(Left), Button(Pair), State(Down)\n"
         "Camera(Left), Button(Pair), State(Up), ticks(50)\n"
         "Camera(Right), Button(Snapshot), State(Down)\n"
         "Camera(Right), Button(Snapshot), State(Up), ticks(11)\n"
         "Camera(Right), Button(Record), State(Down)\n"
         "Camera(Right), Button(Record), State(Up), ticks(12)\n"
         "Camera(Right), Button(Pair), State(Down)\n"
         "Camera(Right), Button(Pair), State(Up), ticks(13)\n"},
        {"CameraPortsInterleaved",
         "-c",
         {{0, "Rear", "Record", false},
          {10, "Left", "Pair", false},
          {40, "Rear", "Record", true},
          {70, "Left", "Pair", true}},
         "Camera(Rear), Button(Record), State(Down)\n"
         "Camera(Left), Button(Pair), State(Down)\n"
         "Camera(Rear), Button(Record), State(Up), ticks(40)\n"
         "Camera(Left), Button(Pair), State(Up), ticks(60)\n"},
    };
    return cases;
}

inline bool SameButton(const Press& a, const Press& b) {
    const std::string aPort = a.port != nullptr ? a.port : "";
    const std::string bPort = b.port != nullptr ? b.port : "";
    return aPort == bPort && std::string(a.button) == b.button;
}

// How long the button of `presses[release]` had been held: the time since
// its press before it, in the case.
inline unsigned HeldMs(const std::vector<Press>& presses, std::size_t release) {
    for (std::size_t i = release; i-- > 0;) {
        if (SameButton(presses[i], presses[release])) return presses[release].atMs - presses[i].atMs;
    }
    return 0;
}

// The simulator's command for one press: "front Menu up ticks 42",
// "camera Rear Record down".
inline std::string SimulatorCommand(const std::vector<Press>& presses, std::size_t index) {
    const Press& press = presses[index];
    std::string command = press.port == nullptr ? std::string("front ") + press.button
                                                : std::string("camera ") + press.port + " " + press.button;
    command += press.up ? " up ticks " + std::to_string(HeldMs(presses, index)) : " down";
    return command;
}

}  // namespace testsupport
