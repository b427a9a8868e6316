// Who holds which change. The first time a client changes an LED or the
// backlight, the state the service found there is saved and that client
// holds the device until it puts it back or its connection closes; no
// other client may change it meanwhile. Each device is held by at most one
// client, and the order of the changes is kept so that a client's
// changes are put back newest first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Devices.h"

namespace board {

// The connection a request came on (ipc::ConnectionId).
using ClientId = std::uint64_t;

// A device as the service found it before a client's first change.
struct Saved {
    enum class Kind { Led, Backlight };
    Kind kind = Kind::Led;
    std::string name;
    LedState led;        // Kind::Led
    long backlight = 0;  // Kind::Backlight
};

// The device a Saved stands for: its sysfs directory, unique on the board.
std::string DeviceOf(Saved::Kind kind, const std::string& name);

class Leases {
public:
    bool HeldBy(const std::string& device, ClientId client) const;
    bool HeldByAnother(const std::string& device, ClientId client) const;
    // What was saved when `device` was taken; null when nobody holds it.
    const Saved* SavedState(const std::string& device) const;

    // `client` holds the device from now on (it must not be held yet).
    void Take(ClientId client, const Saved& saved);
    // Releases one device, returning what was saved.
    Saved Release(const std::string& device);
    // Releases what `client` holds, newest change first.
    std::vector<Saved> ReleaseAll(ClientId client);
    // Releases everything, newest change first.
    std::vector<Saved> ReleaseEveryone();

    bool Empty() const { return held.empty(); }

private:
    struct Lease {
        ClientId holder;
        std::uint64_t order;
        Saved saved;
    };

    std::vector<Saved> ReleaseWhere(bool everyone, ClientId client);

    std::map<std::string, Lease> held;
    std::uint64_t nextOrder = 0;
};

}  // namespace board
