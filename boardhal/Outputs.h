// The board's outputs as the UserInputHal service changes them: the
// front-panel and camera-port LEDs and the panel backlight, each change
// leased to the client that made it (see Leases.h). Each operation returns
// a status of Status.h; every failed attribute is logged with its cause.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Devices.h"
#include "Leases.h"
#include "Sysfs.h"

namespace board {

class Outputs {
public:
    Outputs(Sysfs& sysfs, const Board& board, const Availability& availability);

    // Mode 11 (LED test): every front-panel LED full on; mode 0: each back
    // as saved.
    int SetDisplayMode(ClientId client, std::uint32_t mode);
    // The same for one camera port's LEDs.
    int SetCameraMode(ClientId client, std::uint32_t port, std::uint32_t mode);
    // 1: the backlight at the board's dark level and the dark-mode LEDs
    // off; 0: all back as saved.
    int EnterDarkMode(ClientId client, std::uint32_t on);
    // The front panel's backlight (item 1) at level 0..10.
    int SetBrightness(ClientId client, std::uint32_t item, std::uint32_t level);
    int SetCameraBrightness(ClientId client, std::uint32_t port, std::uint32_t level);

    // The client's connection closed: what it still holds goes back,
    // newest change first.
    void PutBack(ClientId client);
    // The service is stopping: everything held goes back.
    void PutEverythingBack();

    const Leases& Held() const { return leases; }

private:
    struct Target {
        Saved::Kind kind;
        std::string name;
    };
    using Targets = std::vector<Target>;

    static Targets Leds(const std::vector<std::string>& names);
    bool Missing(const Target& target) const;
    int Claim(ClientId client, const Targets& targets);
    int Unclaim(ClientId client, const Targets& targets);
    AttributeError Save(const Target& target, Saved& saved) const;
    AttributeError Restore(const Saved& saved);
    AttributeError DriveLedAtLevel(const std::string& led, std::uint32_t level, long& written);
    AttributeError SetBacklightAtLevel(const std::string& backlight, std::uint32_t level, long& written);
    int LightLeds(ClientId client, const std::vector<std::string>& leds);
    int Failed(const AttributeError& fault) const;
    void PutBackAll(const std::vector<Saved>& released, const std::string& why);

    Sysfs& sysfs;
    const Board& board;
    const Availability& availability;
    Leases leases;
};

}  // namespace board
